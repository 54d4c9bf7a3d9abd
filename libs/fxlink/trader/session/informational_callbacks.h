// Callbacks that carry nothing the session uses, and ReqExecOrderInsert.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

void install_informational_callbacks(pybind11::handle cls);

}  // namespace fxlink::trader
