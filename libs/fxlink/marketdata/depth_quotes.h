// Depth quotes: OnRtnDepthMarketData.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::marketdata {

extern const methods::Table depth_quote_methods;

}  // namespace fxlink::marketdata
