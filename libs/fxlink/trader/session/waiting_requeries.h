// The session's own re-queries (account and positions after returns, fills
// and quotes) that wait in the query sender's channel. Nobody waits for
// their answers, and CTP lets about one query a second through, so a burst
// of returns would queue identical ones without bound. A re-query identical
// to one still waiting (same request kind and instrument, not yet taken by
// the query sender) is not queued again: the waiting one is sent after the
// burst and its answer serves for both.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// The per-session registry (TraderSession::waiting_requeries).
std::shared_ptr<WaitingRequeries> make_waiting_requeries();

namespace requeries {

// Queues the re-query `reqfuncname` (for `instrument_id`, when given) with
// {InstrumentID, no_back: True, no_log: True}, unless an identical one is
// waiting. Raises pybind11::error_already_set as the request builder does.
void queue(TraderSession& st, PyObject* reqfuncname, PyObject* instrument_id);

// The query sender took request `request_id` off its channel: a re-query
// identical to it is queued anew from now on.
void taken(TraderSession& st, long long request_id);

}  // namespace requeries
}  // namespace fxlink::trader
