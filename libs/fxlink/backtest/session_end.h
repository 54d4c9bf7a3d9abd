// The end of a backtest trading session's workers. A run's workers end once
// its end step has finished (end_after_run, on the feeder's thread), all but
// the command thread, which answers the commands sent after the run and ends
// when the session is let go: a script may run backtest after backtest in
// one process. A session still running at interpreter exit is ended by its
// exit hook, registered by the constructor: a run whose last quote has been
// released first finishes its end step (statistics, summary, result file),
// within a bound; a run still replaying is cut short. Either way no worker
// is left running (and cut off by CPython) when the interpreter finalises.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "backtest/session_state.h"
#include "foundation/worker_stop.h"

namespace fxlink::backtest {

// How long the exit hook waits for a run's end step, and the end of a run
// for the snapshot writer's last writes (seconds).
inline constexpr double kEndStepSeconds = 30.0;

// Marks the session stopping, which ends the replay feeder (without its
// end-of-run step while quotes are still to be released) and, unless
// `keep_commands`, the command thread (the client's Reqqueue keeps what it
// holds); posts the StopSentinel to each running worker of a channel of the
// session's own, the internal quote channel among them; joins the workers
// within `seconds` in all, the calling thread excepted, and drops what is
// left in the channels of those that ended. Raises nothing.
void stop_workers(BacktestSession& st, double seconds = workers::kStopSeconds, bool keep_commands = false);

// The end of a run, on the feeder's thread once the end step has finished
// or failed: stop_workers with kEndStepSeconds, so that the snapshot
// writer's last writes are done (order.csv is final) and every worker but
// the command thread has ended when the feeder ends; the command thread
// then answers what is sent after the run (after_run_commands.h), and the
// session's exit hook is withdrawn. When that hook is running, the command
// thread is stopped instead. Raises nothing.
void end_after_run(PyObject* self, BacktestSession& st);

// Registers the session's exit hook. Raises pybind11::error_already_set.
void register_session_exit_hook(PyObject* self);

}  // namespace fxlink::backtest
