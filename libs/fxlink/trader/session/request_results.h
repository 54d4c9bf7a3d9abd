// The results that blocking callers wait for, each delivered to the caller of
// its own request: the RequestOutcome of a query (query sender), its
// QueryResult (response processor's branches) and the OrderSendResult of an
// order or cancel (order sender).
//
// A blocking caller uses BlockingRequest, on any thread but the response
// processor's (which produces the answers it would wait for):
//
//     py::dict kw;  // the RequestRecord, e.g. the client's RequestMessage
//     kw["InstrumentID"] = ...;
//     results::BlockingRequest request(st, keys::ReqQryTradingAccount, kw.ptr());
//     if (!request.queued()) ...                  // nothing was queued: no result will come
//     if (request.outcome()) {                    // waits without limit
//         py::object data = request.query_result(30.0);  // empty object: none in time
//     }
//     // or, where it matters whether the broker answered at all:
//     switch (request.wait_outcome()) { case results::Outcome::Success: ... }
//
//     results::BlockingRequest order(st, keys::ReqOrderInsert, i);
//     py::object sent = order.order_result(30.0);  // empty object: none in time
//
// The constructor sets `wait_return` in the record, queues the request
// through the request builder and registers the caller under the request
// number before the request is queued, so no result can arrive unclaimed.
// When the BlockingRequest goes away (the caller gave up, or is done), a
// result that arrives later for its request is dropped with a log line. For
// an order or cancel, giving up and the order sender's claim just before the
// send are one step under the registry's mutex: an order whose caller gave
// up first is never sent, and a caller whose order was claimed first waits on
// for its result, which follows the send at once.
//
// Results of requests that no BlockingRequest claims (a client calling
// sendreq itself) go to the channels `_BackSuccFail`, `_ReturnData` and
// `_ReturnData_order`, which stay for inspection; no blocking caller of the
// session reads them.
//
// After the fatal-error shutdown, or once the query sender has ended
// (close_results), a query's outcome is false
// (Unanswered) at once and its QueryResult never comes; orders are still answered by the
// order sender, with the text of their refusal.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "foundation/method_table.h"
#include "trader/session/pipeline_state.h"
#include "trader/session/session_state.h"

namespace fxlink::trader {

// The per-session registry (TraderSession::results).
std::shared_ptr<RequestResults> make_request_results();

namespace results {

// What became of a query, as the query sender reports it. Only Success is
// the RequestOutcome true; the other two are both None to the Python side,
// but a caller inside the module may tell them apart: Failed means the broker
// did answer (with an error, or empty), Unanswered that it never did (the
// send was refused, no answer came in time, the front disconnected, the
// session shut down, or anything else failed).
enum class Outcome { Success, Failed, Unanswered };

class BlockingRequest {
public:
    // Sets wait_return in `kw`, queues `reqfuncname` with `kw` as its
    // RequestRecord and registers this caller under the request number.
    // Raises pybind11::error_already_set as the request builder does.
    BlockingRequest(TraderSession& st, PyObject* reqfuncname, PyObject* kw);
    ~BlockingRequest();
    BlockingRequest(const BlockingRequest&) = delete;
    BlockingRequest& operator=(const BlockingRequest&) = delete;

    // False when the builder queued nothing (a name that is no request kind,
    // a rate query whose rates are cached): then no result ever comes.
    bool queued() const { return request_id_ != kNoRequest; }
    long long request_id() const { return request_id_; }

    // The RequestOutcome: true (answered without error) or false (not sent,
    // timed out, failed, empty, or the session shut down). Waits without a
    // time limit, the GIL released. False at once when nothing was queued.
    bool outcome() { return wait_outcome() == Outcome::Success; }

    // The same wait, telling an answer with an error or empty (Failed) from
    // no answer at all (Unanswered: also at once when nothing was queued or
    // the session has shut down).
    Outcome wait_outcome();

    // The QueryResult of the request, waiting at most `timeout_seconds` (GIL
    // released); an empty object when none came in time or the session shut
    // down. It arrives before the outcome, so ask after outcome() is true.
    pybind11::object query_result(double timeout_seconds);

    // The OrderSendResult of an order or cancel: {order_id: OrderRecord},
    // {order_id: cancel text}, or the text of a refused send (GIL released).
    // When none came within `timeout_seconds` and the order sender has not
    // claimed the order, the caller gives up, so the order is never sent, and
    // an empty object is returned; once claimed, the wait goes on until the
    // result comes (empty only when the session shuts down meanwhile).
    pybind11::object order_result(double timeout_seconds);

private:
    TraderSession& st_;
    std::shared_ptr<RequestResults> registry_;
    long long request_id_ = kNoRequest;
};

// The query sender's RequestOutcome for request `request_id` (only for a
// request with wait_return); an unclaimed one goes to _BackSuccFail as True
// (Success) or None. Raises pybind11::error_already_set.
void put_outcome(TraderSession& st, long long request_id, Outcome outcome);

// The same for the session of the request pipeline `st`; an unclaimed
// outcome goes to _BackSuccFail as `shown` when given (the backtest's text
// of an order's error), else as True or None.
void put_outcome(PipelineState& st, long long request_id, Outcome outcome, PyObject* shown = nullptr);

// The order sender's OrderSendResult for request `request_id`.
void put_order_result(TraderSession& st, long long request_id, PyObject* result);

// The order sender's claim of order or cancel `request_id`, made just before
// it calls CTP: false when its caller registered and has given up (the order
// is then dropped, never sent); true otherwise, and from then on the caller
// waits for the result instead of giving up.
bool claim_order(TraderSession& st, long long request_id);

// At the fatal-error shutdown, the session's end, and once the query sender
// has ended: every query waiting for its outcome gets false, waits for
// QueryResults end, and later queries get false at once.
void close_results(TraderSession& st);

}  // namespace results

// Hands `data` as the QueryResult of request `request_id` (the answer's
// nRequestID) to its waiting caller. Raises pybind11::error_already_set.
void put_query_result(TraderSession& st, PyObject* request_id, PyObject* data);
void put_query_result(PipelineState& st, PyObject* request_id, PyObject* data);

// A blocking caller's wait for the QueryResult of its query, in seconds: the
// class attributes `_result_wait` (30) and `_quote_result_wait` (60, for
// quotes and market snapshots), read when each wait starts so tests can
// shorten them. Raise pybind11::error_already_set when one is not a number.
double result_wait_seconds(PyObject* self);
double quote_result_wait_seconds(PyObject* self);

// The wait of insert_order and cancel_order for their OrderSendResult, in
// seconds: the class attribute `_order_result_wait` (30), read when each wait
// starts. Raises pybind11::error_already_set when it is not a number.
double order_result_wait_seconds(PyObject* self);

// _blocking_request(reqfuncname, kw, timeout=30.0) as a method of the class
// (blocking_request_method.cpp).
extern const methods::Table blocking_request_methods;

// The waits above as class attributes.
void install_blocking_request_attributes(pybind11::handle cls);

}  // namespace fxlink::trader
