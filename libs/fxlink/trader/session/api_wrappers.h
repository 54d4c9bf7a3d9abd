// The session's thin wrappers of CTP trader API calls (_RegisterFront,
// _RegisterSpi, the topic subscriptions, _Init, _Join, _GetTradingDay,
// _GetFrontInfo, Release), each through the API guard.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader {

extern const methods::Table api_wrapper_methods;

}  // namespace fxlink::trader
