// The install functions of the two backtest session classes: each calls the
// installers of its members in a visible order (backtest_classes.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

void install_trader_backtest_api(pybind11::handle cls);
void install_md_backtest_api(pybind11::handle cls);

}  // namespace fxlink::backtest
