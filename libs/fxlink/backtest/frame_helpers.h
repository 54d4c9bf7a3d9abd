// The backtest's frame helpers: the trading session's sort by trade date and
// time, its sort by a %Y%m%d date column (a frame without rows converted
// too) and its stacking of two frames under the wider one's columns.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

// sort_by_datetime, sort_by_date, align_and_vstack.
void install_frame_helpers(pybind11::handle cls);

}  // namespace fxlink::backtest
