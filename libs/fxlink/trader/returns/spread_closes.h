// Closing fills of a spread order (TradeType "4"): only the fills of leg 1
// act, and each closes the same contracts on both legs, leg 1's records
// opposite to the fill, leg 2's opposite to the batch's first leg-2 fill, at
// the legs' close prices. SHFE, INE and CFFEX close plain and leg details of
// both legs in pass 1; DCE and GFEX add pass 2 over plain details, the
// combination records of the order's own and other combinations and the
// break-up that rebalances them; CZCE closes leg 1 (plain details, then
// combination records, then break-up) and then leg 2 the same way, from the
// books as leg 1 left them. One data_lock hold per fill of leg 1.
#pragma once

#include "trader/returns/fill_batch.h"

namespace fxlink::trader::returns {

// A closing "4" fill of an order with two legs, the fill being of one of them.
void close_spread_fill(Batch& b, const FillContext& c);

}  // namespace fxlink::trader::returns
