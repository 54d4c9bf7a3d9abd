// TraderApi.__init__: the session's construction and start.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

void install_construction(pybind11::handle cls);

}  // namespace fxlink::trader
