#include "trader/returns/comb_action_returns.h"

#include "foundation/shown_values.h"
#include "trader/responses/book_records.h"

namespace fxlink::trader::returns {

void on_comb_action_return(TraderSession& st, const OrderSideRecord& r) {
    if (!has_fields(r.rsp)) return;
    responses::log_line(st, " -OnRtnCombAction申请组合," + dailylog::shown(r.rsp) + "\n", true);
}

}  // namespace fxlink::trader::returns
