// The query sender's wait for the answer of one sent request: the
// ResponseAcks of the response processor, taken one at a time until the
// last one of the request, with the answer line, the start-up spinner and
// the exit on a refused authentication or login. The live and the backtest
// query senders share it.
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/pipeline_state.h"

namespace fxlink::trader {

// How the wait ended: `waited` when the request's last ResponseAck came
// (then `info` holds its error information), else the wait failed and was
// logged.
struct AnswerWait {
    bool waited = false;
    pybind11::object info;
};

// Waits for the acks of request `n` (RequestRecord `record`, operation text
// `operation`), each within `limit` seconds. "Disconnected" fails the wait,
// except that with `orders_wait_after_disconnect` an order insert or cancel
// takes one more ack within 10 s. A failed wait (no ack in time, the front
// dropped, a malformed ack) writes the printed error line, whatever
// `no_log` says. The StopSentinel ends the wait unanswered and unlogged.
// Raises pybind11::error_already_set only when the error line cannot be
// written.
AnswerWait wait_for_answer(PipelineState& st, PyObject* operation, PyObject* record, const pybind11::object& n,
                           bool no_log, double limit, bool orders_wait_after_disconnect);

// The broker's empty-answer marker: ErrorID 1 with ErrorMsg "数据为空".
bool is_empty_marker(const pybind11::object& info);

}  // namespace fxlink::trader
