// ReqBack: every message a trading session sends its client (pushes, command
// answers, the LoginNotice) leaves as a deep copy on one of the Notify
// channels.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/session/session_state.h"

namespace fxlink::trader {

// ReqBack(data, rtn): `rtn` True (identity) routes pushes to rtn_queue (quotes
// to quote_queue), "order" to ans_order_queue, anything else to ans_queue.
// A push without rtn_queue, or an answer without ans_queue, is dropped; a
// quote push without quote_queue is dropped and logged once per session. The
// copy is taken under data_lock. Raises pybind11::error_already_set (e.g. a
// missing ans_order_queue), so the calling worker's failure reaches the
// fatal-error shutdown.
void req_back(TraderSession& st, PyObject* data, PyObject* rtn);

// ReqBack(push_message(kind, payload), True), without making the message
// itself: the client receives the same copy.
void push_copy(TraderSession& st, PyObject* kind, PyObject* payload);

// A PushMessage {kind: payload, "return": True}; new reference.
PyObject* push_message(PyObject* kind, PyObject* payload);

// ReqBack as a method of the class.
extern const methods::Table answer_routing_methods;

}  // namespace fxlink::trader
