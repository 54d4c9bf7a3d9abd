#include "trader/session/session_end.h"

#include <pybind11/pybind11.h>

#include <optional>

#include "foundation/error_boundary.h"
#include "foundation/worker_stop.h"
#include "trader/session/api_guard.h"
#include "trader/session/worker_threads.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

PyObject* exit_hook(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        end_session(self, *st);
        Py_RETURN_NONE;
    });
}

PyMethodDef exit_hook_def = {"TraderApi_exit", exit_hook, METH_NOARGS,
                             "Ends the trading session before the interpreter finalises."};

}  // namespace

void end_session(PyObject* self, TraderSession& st) {
    std::optional<py::error_already_set> failure;
    try {
        release_api(st);
    } catch (py::error_already_set& e) {
        failure = std::move(e);
    }
    stop_workers(st);
    try {
        workers::withdraw_exit_hook(self, &exit_hook_def);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    if (failure) throw *failure;
}

void register_session_exit_hook(PyObject* self) { workers::register_exit_hook(self, &exit_hook_def); }

}  // namespace fxlink::trader
