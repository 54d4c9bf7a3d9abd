// TraderApi.__init__: the session's construction and start.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader {

extern const methods::Table construction_methods;

}  // namespace fxlink::trader
