// The one error boundary of every native entry (method, CTP callback, worker
// body): whatever a body throws, Python error or C++ exception, becomes a
// Python error at the boundary, so nothing reaches std::terminate.
//
//   PyObject* method(PyObject* self, PyObject*) {
//       return boundary::call([&]() -> PyObject* { ...; Py_RETURN_NONE; });
//   }
//
// A method returns nullptr with the error set (the caller sees the Python
// exception, with the C++ message for a C++ exception); a worker body does the
// same, so its WorkThread reports it on the exception channel; a callback uses
// `run_callback`, which logs and drops what went wrong.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::boundary {

// Inside a catch block: makes the exception in flight the current Python
// error. pybind11 errors are restored as they are; std::bad_alloc becomes
// MemoryError, std::out_of_range IndexError, std::invalid_argument
// ValueError, any other C++ exception RuntimeError with its message.
void restore_current();

// "Type: message" of a Python error, as the last line of its traceback shows
// it ("Type" alone for an empty message). Never raises.
std::string error_text(const pybind11::error_already_set& error);

// "Type: message" of the pending Python error, which it clears; "" when none
// is pending. Never raises.
std::string take_error_text();

// Runs `body` (returning a new reference, or nullptr with a Python error
// set); any exception becomes the Python error and nullptr is returned.
template <class Body>
PyObject* call(Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind on
    } catch (...) {
        restore_current();
        return nullptr;
    }
}

// As `call` for slots that return an int (-1 on failure).
template <class Body>
int call_int(Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        restore_current();
        return -1;
    }
}

// Runs `body` (returning nothing): true when it completed; false with the
// Python error set when it threw or left a Python error pending.
template <class Body>
bool run(Body&& body) {
    try {
        body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        restore_current();
        return false;
    }
    return !PyErr_Occurred();
}

// The body of a CTP callback: true when it completed. Otherwise report() is
// called with the Python error pending, to log it; what it leaves pending is
// cleared, since a callback never raises into the client library's thread.
template <class Body, class Report>
bool run_callback(Body&& body, Report&& report) {
    if (run(body)) return true;
    report();
    PyErr_Clear();
    return false;
}

}  // namespace fxlink::boundary
