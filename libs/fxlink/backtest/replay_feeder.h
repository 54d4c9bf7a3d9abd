// The replay feeder (backtest_quote) of the backtest trading session.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

extern const methods::Table replay_feeder_methods;

}  // namespace fxlink::backtest
