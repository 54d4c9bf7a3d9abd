// Stand-in bodies of the workers whose work is not built yet: each takes the
// items of its input channel and ends on the StopSentinel, so the session
// runs complete. The class file installs each stand-in where the real body
// will be installed in its place.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

// _checkOnRtnTrade over _OnRtnTradequeue (the trade-return processor).
void install_trade_return_processor_stand_in(pybind11::handle cls);

}  // namespace fxlink::trader
