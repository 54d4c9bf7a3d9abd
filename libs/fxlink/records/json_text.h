// The JSON text of a record as the log lines show it: Python's json.dumps
// with ensure_ascii false (keys in the record's order, separators ", " and
// ": ", non-ASCII characters as they are). A value JSON cannot encode is
// written as its str, so writing a record never fails on one of its values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace fxlink::records {

// Raises pybind11::error_already_set (e.g. a key JSON cannot take).
std::string json_text(PyObject* value);

}  // namespace fxlink::records
