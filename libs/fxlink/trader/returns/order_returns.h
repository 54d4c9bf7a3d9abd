// Order returns (OnRtnOrder): each new state of an order as CTP reports it.
#pragma once

#include "trader/returns/order_side_record.h"

namespace fxlink::trader::returns {

// Files the return under FrontID_SessionID_OrderRef (the return itself for
// an order the book lacks, logged as an external order when another session
// placed it; else merged into the book's record), posts the SaveTrigger
// "order"; for "a", "0", "2", "4" and "5" queues the account and position
// re-queries and logs the instrument's statistics; last pushes `order`.
// A return without fields is dropped.
void on_order_return(TraderSession& st, const OrderSideRecord& r);

}  // namespace fxlink::trader::returns
