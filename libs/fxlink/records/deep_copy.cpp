#include "records/deep_copy.h"

#include <datetime.h>
#include <pybind11/pybind11.h>

#include "foundation/host.h"
#include "records/gc_untrack.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

constexpr int kMaxDepth = 8;

// Exact dates, timedeltas, and datetimes and times without a tzinfo:
// immutable values that deepcopy rebuilds through their reduce form as equal
// objects, so a copy may share them. Subclasses (which may carry mutable
// state) and values with a tzinfo (which deepcopy copies too) are not shared.
bool is_time_value(PyObject* v) {
    static const bool imported = [] {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) PyErr_Clear();
        return PyDateTimeAPI != nullptr;
    }();
    if (!imported) return false;
    if (PyDateTime_CheckExact(v)) return PyDateTime_DATE_GET_TZINFO(v) == Py_None;
    if (PyTime_CheckExact(v)) return PyDateTime_TIME_GET_TZINFO(v) == Py_None;
    return PyDate_CheckExact(v) || PyDelta_CheckExact(v);
}

// Immutable scalars are shared by deepcopy as well (time values are equal
// objects there).
bool is_scalar(PyObject* v) {
    return PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || v == Py_None ||
           PyBool_Check(v) || PyBytes_CheckExact(v) || is_time_value(v);
}

// Every key and value a scalar.
bool is_flat(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!is_scalar(value) || !is_scalar(key)) return false;
    return true;
}

// Native copy of exact dicts/lists/tuples of scalars. Returns nothing without
// an error when the object holds anything else (the caller falls back).
py::object native_copy(PyObject* obj, int depth) {
    if (is_scalar(obj)) return py::reinterpret_borrow<py::object>(obj);
    if (depth >= kMaxDepth) return {};
    if (PyDict_CheckExact(obj)) {
        // A shallow copy first (the same keys and values in the same order,
        // as deepcopy gives them), whose values that are not scalars are then
        // replaced by their own copies. Its references are taken before the
        // walk, so the walk reads objects this thread has just written
        // rather than reading and then writing each one (they are often last
        // touched by the client's thread); a flat record needs nothing more.
        auto out = py::reinterpret_steal<py::object>(PyDict_Copy(obj));
        if (!out) return {};
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(out.ptr(), &pos, &key, &value)) {
            if (!is_scalar(key)) return {};
            if (is_scalar(value)) continue;
            // Replacing the value of a key it holds keeps the dict's size and order.
            py::object copied = native_copy(value, depth + 1);
            if (!copied || PyDict_SetItem(out.ptr(), key, copied.ptr()) < 0) return {};
        }
        // The copy of a book record that the session keeps out of the
        // collector's lists (gc_untrack.h) is kept out too: a reload's push
        // of the day's orders would otherwise put two objects an order back
        // among those that every full collection reads.
        if (PyObject_IS_GC(obj) && !PyObject_GC_IsTracked(obj)) untrack_plain_record(out.ptr());
        return out;
    }
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        const bool is_list = PyList_CheckExact(obj);
        const Py_ssize_t n = is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
        auto out = py::reinterpret_steal<py::object>(is_list ? PyList_New(n) : PyTuple_New(n));
        if (!out) return {};
        for (Py_ssize_t i = 0; i < n; ++i) {
            // A list may change size while items are copied only if another
            // thread runs, which needs the GIL we hold.
            PyObject* item = is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
            py::object copied = native_copy(item, depth + 1);
            if (!copied) return {};
            if (is_list)
                PyList_SET_ITEM(out.ptr(), i, copied.release().ptr());
            else
                PyTuple_SET_ITEM(out.ptr(), i, copied.release().ptr());
        }
        return out;
    }
    return {};
}

}  // namespace

PyObject* deep_copy(PyObject* obj) {
    py::object copied = native_copy(obj, 0);
    if (copied) return copied.release().ptr();
    if (PyErr_Occurred()) return nullptr;
    return PyObject_CallOneArg(host().deepcopy.ptr(), obj);
}

bool is_flat_dict(PyObject* obj) { return PyDict_CheckExact(obj) && is_flat(obj); }

pybind11::object deep_copied(PyObject* obj) {
    PyObject* copy = deep_copy(obj);
    if (copy == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(copy);
}

}  // namespace fxlink::records
