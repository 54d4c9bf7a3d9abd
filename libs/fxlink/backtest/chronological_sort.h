// The backtest's chronological sort of trades, position details and
// combination details (sort_by_datetime_and_tradeid): the trading session's
// ordering without its combination-type priority, with a TradeDate or
// TradeTime held as a number read in decimal. The keys stay beside the
// records; an id that reads as no whole number sorts after the numeric ones.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/rates/fill_ordering.h"

namespace fxlink::backtest {

// How the backtest orders its records (the trade commission's sides too).
inline constexpr trader::rates::OrderingRules kOrderingRules{
    .combination_priority = false, .non_numeric_ids_last = true, .numbers_as_text = true};

// sort_by_datetime_and_tradeid.
extern const methods::Table chronological_sort_methods;

}  // namespace fxlink::backtest
