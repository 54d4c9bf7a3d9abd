// The worker threads of a trading session: created and started in their
// fixed order, each a WorkThread whose target is a thread body of the
// session, looked up by name on the instance (trader_class.cpp installs them).
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// Creates and starts every worker, recording each in its thread attribute
// as soon as it exists and the long-running ones in `threads`.
void start_workers(PyObject* self, TraderSession& st);

// For a construction that fails after the workers began: marks the session
// shut down, posts the StopSentinel to every running worker (the watchdog is
// released by emptying the flow-control channel) and waits a little for them to end.
// Raises nothing; errors on the way are dropped.
void stop_started_workers(TraderSession& st);

}  // namespace fxlink::trader
