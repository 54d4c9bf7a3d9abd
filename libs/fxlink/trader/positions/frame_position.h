// _get_position2 of TraderApi: a position summary of one instrument computed
// over the position-detail frame _PositionDetailData with polars
// expressions. It stores nothing. Its form differs from the PositionRecord:
// 26 keys without InstrumentID and ExchangeID, then the frozen volumes and
// the commission rates in the getters' order; Volume on every exchange; the
// quote's LastPrice as the mark unconditionally; the by-money margin rates
// unless LongMarginRatioByMoney is NaN.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::positions {

// Rows of _get_position2 (TraderApi).
extern const methods::Table frame_position_methods;

}  // namespace fxlink::trader::positions
