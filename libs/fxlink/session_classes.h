// The four session classes, defined at import with their bases (from the
// loaded CTP bindings), documentation texts and shared default objects; their
// members come from each class's install function (TraderApi:
// trader/session/trader_class.cpp, MdApi: marketdata/md_class.cpp, the
// backtest classes: backtest/backtest_classes.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::session_classes {

// Binds TraderApi, MdApi, TraderBackTestApi and MdBackTestApi, in this order.
void define_all(pybind11::module_& module);

}  // namespace fxlink::session_classes
