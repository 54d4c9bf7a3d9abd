// The acknowledgement of the session's own combination action. A return
// carries no request number, so the return releases the query sender only
// when the query in flight is this session's ReqCombActionInsert for the
// same combination, direction, combine/uncombine and volume, and only once;
// any other return of a local action (its request timed out, a second
// return, another query in flight) is logged and acknowledges nothing.
#pragma once

#include "trader/returns/order_side_record.h"

namespace fxlink::trader::returns {

// For an accepted ("b") or rejected ("c") return of this session's FrontID
// and SessionID: puts the ResponseAck {nRequestID, bIsLast: True,
// pRspInfo} on _RoadOne (pRspInfo None for "b", {ErrorID: 1, ErrorMsg:
// StatusMsg} for "c"), after writing the three into the record, or logs why
// it does not.
void acknowledge_local_action(TraderSession& st, const OrderSideRecord& r, bool accepted);

}  // namespace fxlink::trader::returns
