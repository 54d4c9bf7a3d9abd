// Small value helpers on Python objects that every area uses: truth,
// equality, a mapping's item and the text forms, each by Python's own rules. Call with the GIL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::values {

// A new reference to a borrowed `value`.
inline pybind11::object borrowed(PyObject* value) { return pybind11::reinterpret_borrow<pybind11::object>(value); }

// bool(value). Raises pybind11::error_already_set when the test fails.
bool truthy(PyObject* value);
inline bool truthy(pybind11::handle value) { return truthy(value.ptr()); }

// a == b by Python's comparison. Raises pybind11::error_already_set.
bool equals(PyObject* a, PyObject* b);
inline bool equals(pybind11::handle a, pybind11::handle b) { return equals(a.ptr(), b.ptr()); }

// True when value is None or the empty text: an id or argument left out.
inline bool is_none_or_empty_text(PyObject* value) {
    return value == Py_None || (PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) == 0);
}

// True when value is a str equal to the ASCII `text` (false for nullptr).
bool is_text(PyObject* value, const char* text);
inline bool is_text(pybind11::handle value, const char* text) { return is_text(value.ptr(), text); }

// mapping[key] as an owned object (a dict read directly). Raises
// pybind11::error_already_set, with KeyError(key) when it is missing.
pybind11::object item(PyObject* mapping, PyObject* key);
inline pybind11::object item(pybind11::handle mapping, PyObject* key) { return item(mapping.ptr(), key); }

// dict[key] = value, for a dict. Raises pybind11::error_already_set.
// Inline: the quote marking sets a record's fields with it on every quote.
inline void dict_set(PyObject* dict, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(dict, key, value) < 0) throw pybind11::error_already_set();
}
inline void dict_set(pybind11::handle dict, PyObject* key, pybind11::handle value) {
    dict_set(dict.ptr(), key, value.ptr());
}

// str(value) and repr(value) as UTF-8, for log lines and messages. Never
// raise: a value whose text cannot be made shows as "<TypeName>" and the
// error is cleared.
std::string text_of(PyObject* value);
inline std::string text_of(pybind11::handle value) { return text_of(value.ptr()); }
std::string repr_of(PyObject* value);
inline std::string repr_of(pybind11::handle value) { return repr_of(value.ptr()); }

}  // namespace fxlink::values
