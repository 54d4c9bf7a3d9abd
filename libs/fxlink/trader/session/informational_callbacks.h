// Callbacks that carry nothing the session uses, and ReqExecOrderInsert.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader {

extern const methods::Table informational_callback_methods;

}  // namespace fxlink::trader
