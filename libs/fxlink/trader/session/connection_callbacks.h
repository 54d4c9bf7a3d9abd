// The connection callbacks OnFrontConnected, OnFrontDisconnected and
// OnHeartBeatWarning.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

void install_connection_callbacks(pybind11::handle cls);

}  // namespace fxlink::trader
