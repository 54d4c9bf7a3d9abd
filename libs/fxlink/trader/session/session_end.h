// The end of a trading session by its client (Release) or at interpreter
// exit: the CTP API is released and the workers stop and are joined. (The
// fatal-error shutdown and the refused-login exit release only the API.)
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// Releases the API (once) and stops the workers (worker_threads.h); the exit
// hook is withdrawn, since nothing is left for it to do. Raises
// pybind11::error_already_set when the API's Release fails, after the
// workers have stopped.
void end_session(PyObject* self, TraderSession& st);

// Registers the session's exit hook, which ends the session before the
// interpreter finalises. Raises pybind11::error_already_set.
void register_session_exit_hook(PyObject* self);

}  // namespace fxlink::trader
