// The market-data session's to_dict and _checkrsp, which nothing in the
// session runs.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::marketdata {

void install_idle_response_copies(pybind11::handle cls);

}  // namespace fxlink::marketdata
