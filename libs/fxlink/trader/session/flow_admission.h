// The senders' use of the session's flow control (_TimeFrequency).
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// Returns once flow control admits a request of `record`'s family: asks
// enable_reqtime(record) and, after each refusal, sleeps about 1 ms with the
// GIL released before asking again. Returns as well once the session's
// workers stop (its API is released by then). Raises
// pybind11::error_already_set.
void wait_for_admission(TraderSession& st, PyObject* record);

// add_reqtime(record): a request of that family was sent.
void count_sent_request(TraderSession& st, PyObject* record);

}  // namespace fxlink::trader
