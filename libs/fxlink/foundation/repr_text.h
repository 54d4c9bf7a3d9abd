// repr() of the values that records hold, made as UTF-8 directly: a dict or
// list of texts, integers, floats, booleans and None reads exactly as Python's
// repr shows it, without the interpreter building a text object per item.
// Any other value (a subclass, a text that needs escapes, a big integer)
// takes Python's own repr, so the result is always repr(value)'s.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace fxlink::values {

// Appends repr(value) as UTF-8 to `out`. Needs the GIL. Raises
// pybind11::error_already_set where repr(value) raises, or its text cannot be
// encoded (`out` then holds part of it).
void append_repr(std::string& out, PyObject* value);

}  // namespace fxlink::values
