// What TraderApi consists of: the one install function of the class.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

// Installs every member of TraderApi, area by area (trader_class.cpp).
void install_trader_api(pybind11::handle cls);

}  // namespace fxlink::trader
