// Results that blocking callers wait for: the QueryResult of a query's last
// answer (put by the response processor's branches).
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// Hands `data` as the QueryResult of request `request_id` to its waiting
// caller. Raises pybind11::error_already_set.
void put_query_result(TraderSession& st, PyObject* request_id, PyObject* data);

}  // namespace fxlink::trader
