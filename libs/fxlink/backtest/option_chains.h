// get_symbol_option and get_option of TraderBackTestApi: the trading
// session's option chains and option selection over the backtest's
// instrument frame.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

// Installs get_symbol_option and get_option on TraderBackTestApi.
void install_option_chains(pybind11::handle cls);

}  // namespace fxlink::backtest
