// TraderBackTestApi.__init__: the backtest session built from the engine.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

// __init__ and _Join.
extern const methods::Table construction_methods;

}  // namespace fxlink::backtest
