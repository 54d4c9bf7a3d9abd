#include "trader/returns/comb_action_returns.h"

#include "trader/responses/book_records.h"
#include "trader/session/pending_request.h"

namespace fxlink::trader::returns {

void on_comb_action_return(TraderSession& st, const OrderSideRecord& r) {
    if (!has_fields(r.rsp)) return;
    responses::log_line(st, " -OnRtnCombAction申请组合," + text_of(r.rsp) + "\n", true);
}

}  // namespace fxlink::trader::returns
