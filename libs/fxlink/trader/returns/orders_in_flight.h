// Orders and cancels this session sent that the broker has not answered yet,
// each with the connection it went out on. A request sent just before the
// line drops may never reach the broker; the connection's books are cleared
// at the next connect, so without this record such an order would vanish.
// When the login chain of a later connection has loaded the broker's orders,
// every order still unanswered that the broker's answers do not hold is
// settled as one that did not reach it: one line, OrderStatus "5" with the
// reason as its StatusMsg, back in _OrderDict and pushed. A lost cancel gets
// one line; its order is what the broker's answers say.
//
// Such an order, and an insert the front refused, is known to this session
// alone: no later reload brings it back. Both are kept, and every later
// reload of the same trading day puts them back into _OrderDict, until an
// order return or an order answer shows the broker has them after all.
//
// All calls under data_lock (the GIL held). Each raises
// pybind11::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// The per-session record (TraderSession::in_flight).
std::shared_ptr<OrdersInFlight> make_orders_in_flight();

namespace returns {

// The order sender sent the insert of `order_id`, whose local record it
// stored as `record`, or is about to send a cancel of it, on `connection`
// (TraderSession::connections read before the send).
void order_sent(TraderSession& st, PyObject* order_id, PyObject* record, long long connection);
void cancel_sent(TraderSession& st, PyObject* order_id, long long connection);

// An order return of `order_id` with `status`: the broker has the order; a
// finished one leaves no cancel of it waiting.
void order_returned(TraderSession& st, PyObject* order_id, PyObject* status);

// The front refused the insert of `order_id`, whose book record is `record`:
// the broker's books will never hold it.
void insert_refused(TraderSession& st, PyObject* order_id, PyObject* record);

// The cancel of `order_id` needs no watching: the broker refused it (so it
// reached the broker), or it was not sent.
void cancel_settled(TraderSession& st, PyObject* order_id);

// An order query answered `order_id`: the broker has the order.
void order_answered(TraderSession& st, PyObject* order_id);

// The login chain's order query is answered in full: puts the orders kept
// from earlier connections back into the book, then settles what was sent
// on earlier connections and is still unanswered. Call before the book's
// snapshot and push, which then hold them.
void settle_after_reload(TraderSession& st);

}  // namespace returns
}  // namespace fxlink::trader
