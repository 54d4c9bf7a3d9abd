// Combination-action returns (OnRtnCombAction) as the order-return processor
// applies them, in arrival order.
#pragma once

#include "trader/returns/order_side_record.h"

namespace fxlink::trader::returns {

// Only accepted ("b") and rejected ("c") returns are handled; others, and a
// return without fields, are dropped. Each is logged (not printed). An
// accepted one reworks the details: a combine ("0") or an uncombine ("1")
// under data_lock, all or nothing (a return the rework refuses is logged and
// changes no book). Then, for every accepted return, the position of the
// combination is re-queried, the SaveTrigger "trade" posted, its position
// record rebuilt and pushed as `pos`. Last, a return of this session
// acknowledges its request in flight (comb_action_ack.h), one of another
// session is logged and printed.
//
// The legs' margin rates are fetched before data_lock is taken, by blocking
// queries unless an insert_comb_action of this session is waiting: its
// request is in flight or queued ahead and only this thread's
// acknowledgement ends it, so a query behind it would wait for nothing
// (insert_comb_action fetches the rates itself before it sends). Under the
// lock the rates come from the cache, or as defaults.
void on_comb_action_return(PyObject* self, TraderSession& st, const OrderSideRecord& r);

}  // namespace fxlink::trader::returns
