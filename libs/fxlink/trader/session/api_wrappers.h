// The session's thin wrappers of CTP trader API calls (_RegisterFront,
// _RegisterSpi, the topic subscriptions, _Init, _Join, _GetTradingDay,
// _GetFrontInfo, Release), each through the API guard.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

void install_api_wrappers(pybind11::handle cls);

}  // namespace fxlink::trader
