// The command thread of a backtest session over its whole life: during the
// run it runs _ReqOperation holding the session; once the run has reached
// its end (the feeder's probe) it lets the session go and, after the end
// step, goes on answering the commands of Reqqueue, taking the session only
// while one runs. A finished session its client lets go is then freed: the
// thread is woken, ends, and is waited for before the release returns, so a
// sweep of runs in one process leaves no thread behind. The thread also ends
// on the StopSentinel, at the session's stop and, through its own exit hook,
// before the interpreter finalises.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

struct BacktestSession;

// The command thread of `self` (a WorkThread, not started); its body is kept
// in st.command_body. Raises pybind11::error_already_set.
pybind11::object command_worker(PyObject* self, BacktestSession& st);

// The run's end step is over: the command thread serves Reqqueue from now
// on. Its exit hook is registered first. Raises pybind11::error_already_set.
void serve_after_run(BacktestSession& st);

// The session stops: the command thread ends, in the run or after it (its
// wait on Reqqueue is woken). Raises nothing.
void stop_after_run(BacktestSession& st);

}  // namespace fxlink::backtest
