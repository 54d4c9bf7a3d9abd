// The close-today matching of a position side, the rule shared by the live
// and the backtest trade commissions: walking the side's trades in time
// order, each close takes the open volume that the earlier closes of the side
// left (close-today rates) and pays the close rates for the rest. The
// volumes opened and closed so far are running totals, so the walk is one
// pass.
#pragma once

#include <vector>

#include "trader/rates/commission_rules.h"

namespace fxlink::trader::rates {

// One trade of the side, as the walk reads it.
struct SideTrade {
    bool open = false;    // OffsetFlag "0"
    double volume = 0.0;  // lots
    double price = 0.0;   // the fill price
    bool named = false;   // its TradeID is the one asked for
};

// The commission of the side's closes, `ordered` in time order. With
// `by_trade_id`, the commission of the first named close alone, as the walk
// meets it; when no close is named, the sum over all closes. For a close with
// C lots closed before it, O opened before it and R = O - C: C >= O, all at
// the close rates; its volume <= R, all at the close-today rates; otherwise
// R at the close-today and the rest at the close rates.
double side_close_commission(const std::vector<SideTrade>& ordered, bool by_trade_id, double volume_multiple,
                             const CommissionRates& rates);

}  // namespace fxlink::trader::rates
