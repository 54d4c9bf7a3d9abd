/*
 * Ends a session by one path, whether the client asks for it or the interpreter is exiting. Both
 * give workers::end_after_release the same hook row and two steps, releasing the API and stopping
 * the workers.
 */
#include "trader/session/session_end.h"

#include <pybind11/pybind11.h>

#include "foundation/error_boundary.h"
#include "foundation/worker_stop.h"
#include "trader/session/api_guard.h"
#include "trader/session/worker_threads.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

PyObject* trader_exit_hook(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        // session_of has already set the Python error, so returning null passes it on.
        if (st == nullptr) return nullptr;
        end_session(self, *st);
        Py_RETURN_NONE;
    });
}

constexpr methods::Row kSessionEndExitHook{"TraderApi_exit",
                                           methods::method<trader_exit_hook>,
                                           {},
                                           "Ends the trading session before the interpreter finalises."};

}  // namespace

void end_session(PyObject* self, TraderSession& st) {
    // The row must be the one register_session_exit_hook used, since it identifies the hook to
    // withdraw.
    workers::end_after_release(self, kSessionEndExitHook, [&] { release_api(st); }, [&] { stop_workers(st); });
}

void register_session_exit_hook(PyObject* self) { workers::register_exit_hook(self, kSessionEndExitHook); }

}  // namespace fxlink::trader
