// The checks of order placement that look at the request as a whole, in
// this order: the input validation, then for a market order the combination
// and market volume checks, for a limit order the limit volume checks, the
// price-and-volume test, the price limits, the tick, the banding prices and,
// with avoid_self_trade, the self-trade check.
#pragma once

#include <optional>
#include <string>

#include "trader/orders/order_context.h"

namespace fxlink::trader::orders {

// The text of the first check that refuses the request, or nothing. Raises
// pybind11::error_already_set where a value does not compare.
std::optional<std::string> request_refusal(OrderContext& c);

}  // namespace fxlink::trader::orders
