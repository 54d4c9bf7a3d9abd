// The command threads: _ReqOperation over Reqqueue and _OrderOperation over
// Orderqueue.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

void install_command_threads(pybind11::handle cls);

}  // namespace fxlink::trader
