// What kind of instrument a ProductPropertyRecord describes: the option codes
// of its OptionsType, "1" call and "2" put, as text or as the whole numbers 1
// and 2; futures and combinations have any other value or none.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::records {

// True when an OptionsType value is the call code, the put code, either.
// `options_type` may be nullptr (no value). Never set an error.
bool is_call_code(PyObject* options_type);
bool is_put_code(PyObject* options_type);
bool is_option_code(PyObject* options_type);

// Borrowed, interned "CALL", "PUT" or "FUTURE" by an OptionsType value.
PyObject* option_class(PyObject* options_type);

// True when the record's OptionsType is an option code. `instrument` is a
// dict. Raises pybind11::error_already_set.
bool is_option(PyObject* instrument);

}  // namespace fxlink::records
