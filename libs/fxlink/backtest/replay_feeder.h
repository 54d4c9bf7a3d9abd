// The replay feeder (backtest_quote) of the backtest trading session.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

void install_replay_feeder(pybind11::handle cls);

}  // namespace fxlink::backtest
