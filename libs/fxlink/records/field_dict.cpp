#include "records/field_dict.h"

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <utility>

#include "foundation/cpython_private.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

// A type's sorted field names, with a reference to the type itself, so a
// cached pointer is never reused by another type.
struct CachedNames {
    py::object type;
    py::object names;
};

// Structure type -> its cached names. Guarded by the GIL (every caller holds
// it); kept until exit on purpose, so its references are never dropped.
std::unordered_map<PyTypeObject*, CachedNames>& cache() {
    static auto* map = new std::unordered_map<PyTypeObject*, CachedNames>();
    return *map;
}

bool is_field_name(PyObject* name) {
    if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) == 0) return false;
    Py_UCS4 first = PyUnicode_READ_CHAR(name, 0);
    return first >= 'A' && first <= 'Z';
}

py::object compute_names(PyObject* structure) {
    auto all = py::reinterpret_steal<py::object>(PyObject_Dir(structure));  // sorted list
    if (!all) return {};
    auto names = py::reinterpret_steal<py::object>(PyList_New(0));
    if (!names) return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.ptr()); ++i) {
        PyObject* listed = PyList_GET_ITEM(all.ptr(), i);
        if (!is_field_name(listed)) continue;
        // Interning may swap the text for the interned one: the slot holds
        // whichever reference it leaves.
        PyObject* name = py::reinterpret_borrow<py::object>(listed).release().ptr();
        PyUnicode_InternInPlace(&name);
        auto interned = py::reinterpret_steal<py::object>(name);
        if (PyList_Append(names.ptr(), interned.ptr()) < 0) return {};
    }
    all = py::object();
    if (PyList_Sort(names.ptr()) < 0) return {};  // code-point order, whatever dir() gave
    return py::reinterpret_steal<py::object>(PyList_AsTuple(names.ptr()));
}

}  // namespace

PyObject* field_names(PyObject* structure) {
    PyTypeObject* type = Py_TYPE(structure);
    auto& map = cache();
    auto it = map.find(type);
    if (it != map.end()) return it->second.names.ptr();
    py::object names = compute_names(structure);
    if (!names) return nullptr;
    PyObject* borrowed = names.ptr();
    map.emplace(type,
                CachedNames{py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)), std::move(names)});
    return borrowed;
}

PyObject* field_dict(PyObject* structure) {
    if (structure == Py_None) Py_RETURN_NONE;
    PyObject* names = field_names(structure);
    if (names == nullptr) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    auto d = py::reinterpret_steal<py::object>(cpython::new_dict_for(n));
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        auto value = py::reinterpret_steal<py::object>(PyObject_GetAttr(structure, name));
        if (!value || PyDict_SetItem(d.ptr(), name, value.ptr()) < 0) return nullptr;
    }
    return d.release().ptr();
}

}  // namespace fxlink::records
