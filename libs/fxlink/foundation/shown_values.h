// Values as the console and the log show them: Python's own text of the
// value, with any one value of it cut to a few thousand characters, so a
// client's field of megabytes does not flood either.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::dailylog {

// Characters of one value that a line shows.
inline constexpr Py_ssize_t kShownCharacters = 4000;

// str(value); for a dict, each key and value as the dict's str shows it, each
// cut on its own. A cut text keeps its first kShownCharacters characters and
// ends in "...(共N字符)", N being the characters of the whole text. Values
// within the limit read exactly as str(value). A value whose text cannot be
// made shows as <its type name>. Needs the GIL; never raises.
std::string shown(PyObject* value);
inline std::string shown(pybind11::handle value) { return shown(value.ptr()); }

// The same from repr(value) (a dict reads as with shown).
std::string shown_repr(PyObject* value);
inline std::string shown_repr(pybind11::handle value) { return shown_repr(value.ptr()); }

// The JSON text of `value` (non-ASCII characters unescaped, a value JSON
// cannot encode written as its str), a dict's values cut as above: a value
// over the limit is written as the JSON text of its cut text. Raises
// pybind11::error_already_set when the JSON text cannot be made.
std::string shown_json(PyObject* value);

}  // namespace fxlink::dailylog
