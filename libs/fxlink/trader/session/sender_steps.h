// What the query sender and the order sender share: the PendingRequest the
// request builder queues for them, the flow-control admission of each send
// and the line each send logs.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "trader/session/pipeline_state.h"
#include "trader/session/session_state.h"

namespace fxlink::trader {

// (bound CTP request method, filled structure, operation text, RequestRecord)
struct PendingRequest {
    pybind11::object method, structure, operation, record;
};

// The four parts of a queued item; TypeError when it is no PendingRequest.
PendingRequest unpack_pending(PyObject* item);

// Returns once flow control admits a request of `record`'s family: asks
// enable_reqtime(record) and, after each refusal, sleeps about 1 ms with the
// GIL released before asking again. Returns as well once the session's
// workers stop (its API is released by then). Raises
// pybind11::error_already_set.
void wait_for_admission(TraderSession& st, PyObject* record);

// add_reqtime(record): a request of that family was sent.
void count_sent_request(TraderSession& st, PyObject* record);

// The same two steps for a session whose flow control may be missing: a
// session without a flow-control channel admits every request at once and
// counts nothing.
void wait_for_admission(PipelineState& st, PyObject* record);
void count_sent_request(PipelineState& st, PyObject* record);

// "{now} -{operation}:{text of the return code},nRequestID:{n},参数:{record}\n";
// the code's text comes from the module table `error` ("未知错误" when absent).
std::string send_line(PyObject* operation, PyObject* code, PyObject* request_id, PyObject* record);

// The same line for a request that was not sent because the CTP API has been
// released.
std::string released_line(PyObject* operation, PyObject* request_id, PyObject* record);

// The same line for a request whose send raised `error` ("Type: message").
std::string failed_line(PyObject* operation, const std::string& error, PyObject* request_id, PyObject* record);

}  // namespace fxlink::trader
