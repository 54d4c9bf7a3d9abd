// The backtest session's state as attributes of TraderBackTestApi.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

// Adds one descriptor per member of BacktestSession.
void install_attributes(pybind11::handle cls);

}  // namespace fxlink::backtest
