// The error information of a CTP answer (pRspInfo, as a keyed record): None,
// or a dict holding ErrorID (0 for success) and ErrorMsg.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::records {

// True when `info` is a non-empty dict whose ErrorID is not 0 (a missing
// ErrorID counts as 0). Raises pybind11::error_already_set.
bool is_error_info(PyObject* info);

}  // namespace fxlink::records
