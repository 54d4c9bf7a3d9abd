// Refusals and error returns of orders, cancels and combination actions, as
// the order-return processor applies them. A refused insert turns the order
// into "5" and pushes it; everything else is logged only.
#pragma once

#include "trader/returns/order_side_record.h"

namespace fxlink::trader::returns {

// OnRspOrderInsert: the front refused an insert. The order of the request
// takes StatusMsg (the error text) and OrderStatus "5", and is pushed; no
// SaveTrigger. A request number without a RequestRecord (or one without an
// order_id) is logged with {} (or the record) as its parameters and changes
// no book; a record without its echoed insert or error text is logged and
// dropped.
void on_refused_insert(TraderSession& st, const OrderSideRecord& r);

// OnRspOrderAction: the front refused a cancel; logged, nothing changes.
void on_refused_cancel(TraderSession& st, const OrderSideRecord& r);

// OnErrRtnOrderInsert / OnErrRtnOrderAction: the exchange's error return of
// an insert or a cancel: the error line, then the instrument's statistics
// line. The order book is not changed.
void on_insert_error_return(TraderSession& st, const OrderSideRecord& r);
void on_cancel_error_return(TraderSession& st, const OrderSideRecord& r);

// OnErrRtnCombActionInsert: the error line only.
void on_comb_action_error_return(TraderSession& st, const OrderSideRecord& r);

}  // namespace fxlink::trader::returns
