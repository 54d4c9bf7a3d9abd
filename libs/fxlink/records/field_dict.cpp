#include "records/field_dict.h"

#include <mutex>
#include <unordered_map>

#include "foundation/cpython_private.h"

namespace fxlink::records {
namespace {

// Structure type -> sorted tuple of field names. Entries hold a reference to
// their type, so a cached pointer is never reused by another type. Guarded
// by the GIL (every caller holds it).
std::unordered_map<PyTypeObject*, PyObject*>& cache() {
    static auto* map = new std::unordered_map<PyTypeObject*, PyObject*>();
    return *map;
}

bool is_field_name(PyObject* name) {
    if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) == 0) return false;
    Py_UCS4 first = PyUnicode_READ_CHAR(name, 0);
    return first >= 'A' && first <= 'Z';
}

PyObject* compute_names(PyObject* structure) {
    PyObject* all = PyObject_Dir(structure);  // sorted list
    if (all == nullptr) return nullptr;
    PyObject* names = PyList_New(0);
    if (names == nullptr) {
        Py_DECREF(all);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all); ++i) {
        PyObject* name = PyList_GET_ITEM(all, i);
        if (!is_field_name(name)) continue;
        Py_INCREF(name);
        PyUnicode_InternInPlace(&name);
        int rc = PyList_Append(names, name);
        Py_DECREF(name);
        if (rc < 0) {
            Py_DECREF(all);
            Py_DECREF(names);
            return nullptr;
        }
    }
    Py_DECREF(all);
    if (PyList_Sort(names) < 0) {  // code-point order, whatever dir() gave
        Py_DECREF(names);
        return nullptr;
    }
    PyObject* tuple = PyList_AsTuple(names);
    Py_DECREF(names);
    return tuple;
}

}  // namespace

PyObject* field_names(PyObject* structure) {
    PyTypeObject* type = Py_TYPE(structure);
    auto& map = cache();
    auto it = map.find(type);
    if (it != map.end()) return it->second;
    PyObject* names = compute_names(structure);
    if (names == nullptr) return nullptr;
    Py_INCREF(type);
    map.emplace(type, names);
    return names;
}

PyObject* field_dict(PyObject* structure) {
    if (structure == Py_None) Py_RETURN_NONE;
    PyObject* names = field_names(structure);
    if (names == nullptr) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    PyObject* d = cpython::new_dict_for(n);
    if (d == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        PyObject* value = PyObject_GetAttr(structure, name);
        if (value == nullptr || PyDict_SetItem(d, name, value) < 0) {
            Py_XDECREF(value);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(value);
    }
    return d;
}

}  // namespace fxlink::records
