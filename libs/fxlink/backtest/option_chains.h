// get_symbol_option and get_option of TraderBackTestApi: the trading
// session's option chains and option selection over the backtest's
// instrument frame.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

// get_symbol_option over the backtest's instrument frame (get_option:
// trader::combinations::option_pick_methods).
extern const methods::Table option_chain_methods;

}  // namespace fxlink::backtest
