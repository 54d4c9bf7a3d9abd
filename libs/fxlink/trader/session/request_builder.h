// The request builder: turns a request kind and the caller's RequestRecord
// into a numbered, registered CTP request queued for its sender (sendreq),
// and tells whether an answer belongs to the query in flight (_local_req).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "foundation/method_table.h"
#include "trader/session/session_state.h"

namespace fxlink::trader {

// sendreq(reqfuncname, kw): never blocks, takes no lock; any thread holding
// the GIL may call it. Returns without queuing anything for a name that is
// no request kind and for a rate query whose rates are cached. Raises
// pybind11::error_already_set when a value it reads directly is missing or
// does not fit; the request then gets no number. `on_numbered`, when given,
// is called with the request number once the request is numbered and
// registered, before it is queued (with the GIL held; it may raise).
using NumberedHook = std::function<void(long long request_id)>;
void send_request(TraderSession& st, PyObject* reqfuncname, PyObject* kw, const NumberedHook& on_numbered = {});

// A query nobody waits for and the query sender does not log: sendreq with
// {InstrumentID (when given), no_back: True, no_log: True}, unless an
// identical one still waits to be sent (waiting_requeries.h).
void send_unattended_query(TraderSession& st, PyObject* reqfuncname, PyObject* instrument_id = nullptr);

// _local_req(nRequestID, req): true when nRequestID is registered and is the
// query the query sender sent last (req "req"); "order" compares with the
// last entry of _nRequestID_order. Raises pybind11::error_already_set.
bool is_local_request(TraderSession& st, PyObject* nRequestID, PyObject* req);

// sendreq and _local_req as methods of the class.
extern const methods::Table request_builder_methods;

}  // namespace fxlink::trader
