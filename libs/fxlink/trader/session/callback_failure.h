// A callback never raises into the CTP library's thread: what goes wrong in
// one is written to the daily log, without data_lock, and dropped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "foundation/error_boundary.h"
#include "foundation/method_table.h"

namespace fxlink::trader {

// Takes the pending Python error of callback `callback` of session `self`,
// logs and prints it, and leaves no error set (a log that cannot be written
// is reported once, as every session log is).
void log_callback_failure(PyObject* self, const char* callback);

// A callback of the session bound in a method table: a wrong call, or
// anything its body raises, is logged with log_callback_failure.
template <auto Body>
inline constexpr methods::Binding session_callback = methods::callback<Body, log_callback_failure>;

// The boundary of a callback body: whatever `body` throws, or leaves pending
// as a Python error, is logged with log_callback_failure and dropped.
// Returns true when the body completed.
template <class Body>
bool run_callback_step(PyObject* self, const char* callback, Body&& body) {
    return boundary::run_callback(body, [&] { log_callback_failure(self, callback); });
}

}  // namespace fxlink::trader
