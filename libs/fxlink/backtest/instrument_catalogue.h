// get_symbols_info and get_symbol_info of TraderBackTestApi: the trading
// session's catalogue rule in the backtest's form (one product id, no expiry
// bounds, only the CALL/PUT term for "Option"), and the instrument table's
// own entry of one id.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

// Rows of get_symbols_info and get_symbol_info (TraderBackTestApi).
extern const methods::Table instrument_catalogue_methods;

}  // namespace fxlink::backtest
