// Combination-action returns (OnRtnCombAction) as the order-return processor
// applies them.
#pragma once

#include "trader/returns/order_side_record.h"

namespace fxlink::trader::returns {

// For now the return is logged as " -OnRtnCombAction申请组合,{return}" and
// nothing changes: the rework of the position and combination details, the
// `pos` push and the acknowledgement of the session's own actions are not
// built yet, so insert_comb_action waits for its outcome until the query
// sender gives it up. A return without fields is dropped.
void on_comb_action_return(TraderSession& st, const OrderSideRecord& r);

}  // namespace fxlink::trader::returns
