// The end of a backtest trading session's workers at interpreter exit. The
// session has no Release: its exit hook, registered by the constructor for
// the session's life, stops the workers before the interpreter finalises, so
// none of them is left running (and cut off by CPython) mid-replay.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "backtest/session_state.h"

namespace fxlink::backtest {

// Marks the session stopping, which ends the replay feeder (without its
// end-of-run step) and the command thread (the client's Reqqueue keeps what
// it holds); posts the StopSentinel to each running worker of a channel of
// the session's own, the internal quote channel among them; joins the
// workers within workers::kStopSeconds in all, the calling thread excepted,
// and drops what is left in the channels of those that ended. Raises
// nothing.
void stop_workers(BacktestSession& st);

// Registers the session's exit hook, which runs stop_workers. Raises
// pybind11::error_already_set.
void register_session_exit_hook(PyObject* self);

}  // namespace fxlink::backtest
