// A callback never raises into the CTP library's thread: what goes wrong in
// one is written to the daily log, without data_lock, and dropped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::trader {

// Takes the pending Python error of callback `callback` of session `self`,
// logs and prints it, and leaves no error set (also when the log cannot be
// written, which goes to standard error instead).
void log_callback_failure(PyObject* self, const char* callback);

}  // namespace fxlink::trader
