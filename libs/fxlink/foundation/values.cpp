/*
 * Turns the C-API's null and -1 results into C++ values under two policies: truth, equality and
 * lookup throw the pending Python error, while the text forms clear it and fall back to the type's
 * name.
 */
#include "foundation/values.h"

#include "foundation/repr_text.h"

namespace py = pybind11;

namespace fxlink::values {
namespace {

std::string text_by(PyObject* (*convert)(PyObject*), PyObject* value) {
    {
        auto text = py::reinterpret_steal<py::object>(convert(value));
        if (text) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
            if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
        }
    }
    // Reached when the conversion failed or when its text has no UTF-8 form, as with a lone
    // surrogate.
    PyErr_Clear();
    return std::string("<") + Py_TYPE(value)->tp_name + ">";
}

}  // namespace

bool truthy(PyObject* value) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

bool equals(PyObject* a, PyObject* b) {
    int same = PyObject_RichCompareBool(a, b, Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

bool is_text(PyObject* value, const char* text) {
    return value != nullptr && PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

py::object item(PyObject* mapping, PyObject* key) {
    // Exact types only: a dict subclass may define __missing__ or its own __getitem__, which
    // PyObject_GetItem below respects.
    if (PyDict_CheckExact(mapping) && PyUnicode_CheckExact(key)) {
        // What mapping[key] does for a dict, without the protocol's detours.
        PyObject* found = PyDict_GetItemWithError(mapping, key);
        if (found == nullptr) {
            // A plain miss sets no error, so KeyError is made here; an error already pending is
            // passed on as it is.
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(found);
    }
    PyObject* value = PyObject_GetItem(mapping, key);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

std::string text_of(PyObject* value) { return text_by(PyObject_Str, value); }

std::string repr_of(PyObject* value) {
    std::string text;
    try {
        append_repr(text, value);
        return text;
    } catch (py::error_already_set&) {
    }
    PyErr_Clear();
    // Built anew, because append_repr may have left part of a text behind when it threw.
    return std::string("<") + Py_TYPE(value)->tp_name + ">";
}

}  // namespace fxlink::values
