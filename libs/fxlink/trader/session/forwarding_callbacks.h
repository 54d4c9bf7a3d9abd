// The forwarding callbacks: each hands its arguments to the callback adapter.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

void install_forwarding_callbacks(pybind11::handle cls);

}  // namespace fxlink::trader
