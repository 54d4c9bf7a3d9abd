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

// Ends the workers (a failed construction, the client's Release, the exit
// hook): marks the session stopping and shut down, which ends the login
// waits, ends the waits of blocking queries, posts the StopSentinel to each
// running worker of a channel of the session's own (the command threads and
// the quote processor end on the stopping flag, leaving the client's channels
// as they are), releases the connect watchdog and joins the workers within
// workers::kStopSeconds, the calling thread excepted; what is left in the
// channels of the workers that ended is dropped. Raises nothing.
void stop_workers(TraderSession& st);

}  // namespace fxlink::trader
