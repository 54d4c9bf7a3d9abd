// The state a new trading session starts with: counters, flags, the client's
// channels, the session's own channels, the books, the lock and the thread
// list, all in place before the CTP API is started.
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// The client's channels as the constructor received them.
struct ClientChannels {
    pybind11::object Reqqueue, Orderqueue, Notify, Subscribequeue, quote_queue, MarketDataqueue, OVexception_queue;
};

// Fills `st` (whose FTDmaxsize is already set) with its initial state; the
// ConnectToken goes into the flow-control channel right after it is made.
void create_initial_state(TraderSession& st, const ClientChannels& client);

}  // namespace fxlink::trader
