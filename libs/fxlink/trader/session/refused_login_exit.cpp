#include "trader/session/refused_login_exit.h"

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/daily_log.h"
#include "trader/session/api_guard.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

void flush_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) return;
    py::object flushed = py::reinterpret_steal<py::object>(PyObject_CallMethod(stream, "flush", nullptr));
    if (!flushed) PyErr_Clear();
}

}  // namespace

void release_and_exit(TraderSession& st) {
    try {
        release_api(st);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    exit_at_once(1);
}

void exit_at_once(int code) {
    // The log writer's entries first (the refusal among them): _exit runs no
    // exit hook. A stalled disk holds the exit up at most 10 s.
    dailylog::flush_session_logs(10.0);
    flush_stream("stdout");
    flush_stream("stderr");
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace fxlink::trader
