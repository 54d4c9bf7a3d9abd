// What kind of instrument a ProductPropertyRecord describes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::records {

// True when the record's OptionsType is "1" (call) or "2" (put), as text or
// as the whole numbers 1 and 2; futures and combinations have any other
// value or none. `instrument` is a dict. Raises pybind11::error_already_set.
bool is_option(PyObject* instrument);

}  // namespace fxlink::records
