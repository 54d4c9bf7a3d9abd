// TraderBackTestApi.__init__: the backtest session built from the engine.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

// __init__ and _Join.
void install_construction(pybind11::handle cls);

}  // namespace fxlink::backtest
