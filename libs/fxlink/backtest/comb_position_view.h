// The backtest's combination position view and builder, get_comb_position
// and _get__comb_position of TraderBackTestApi: the live rule
// (trader/combinations/comb_position_rule.h) in its backtest form, "FUTURE"
// for a combination of futures, NaN profits for a leg 1 without multiplier,
// only leg 1's rates asked, nothing fetched ahead, over the backtest's own
// rate getters (from the instrument table) and frozen positions (zeros).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

// Rows of get_comb_position and _get__comb_position.
extern const methods::Table comb_position_view_methods;

}  // namespace fxlink::backtest
