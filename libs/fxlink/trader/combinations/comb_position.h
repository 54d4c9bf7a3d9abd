// get_comb_position(CombInstrumentID, best_price=True, block=True) and its
// builder _get__comb_position of TraderApi: the PositionRecord of a two-leg
// combination, built afresh on every call from the legs' position details
// (comb_position_rule.h, live form), never stored in _Position.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::combinations {

// Rows of get_comb_position and _get__comb_position (TraderApi).
extern const methods::Table comb_position_methods;

}  // namespace fxlink::trader::combinations
