// Depth quotes: OnRtnDepthMarketData and _volume_zero.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::marketdata {

void install_depth_quotes(pybind11::handle cls);

}  // namespace fxlink::marketdata
