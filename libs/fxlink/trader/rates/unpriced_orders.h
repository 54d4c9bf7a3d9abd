// Orders the frozen-funds sums cannot price (an instrument or first leg the
// instrument table lacks, a combination id without exactly two legs, no leg
// quote to be had, a value that is no number): they are left out of the sum,
// each with one log line naming it, so the order checks and the trade-return
// processor always get a number.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "trader/rates/active_orders.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::rates {

// The reason of an order whose instrument the table lacks (or holds without a
// usable VolumeMultiple).
inline constexpr const char kUnlisted[] = "合约表中无此合约或其合约乘数";

// "{date-time} -{what}略过委托单{FrontID}_{SessionID}_{OrderRef},合约:{id},原因:{reason}"
// written to the log (not printed).
void log_unpriced(TraderSession& st, const char* what, const PricedOrder& order, const std::string& reason);

// The order's LimitPrice as a number; None (a market order before its first
// return) counts as 0. Raises pybind11::error_already_set for a value that is
// no number.
double limit_price_of(const PricedOrder& order);

}  // namespace fxlink::trader::rates
