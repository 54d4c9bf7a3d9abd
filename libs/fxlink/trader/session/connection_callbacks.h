// The connection callbacks OnFrontConnected, OnFrontDisconnected and
// OnHeartBeatWarning.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader {

extern const methods::Table connection_callback_methods;

}  // namespace fxlink::trader
