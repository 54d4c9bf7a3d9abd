// The command threads: _ReqOperation over Reqqueue and _OrderOperation over
// Orderqueue.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader {

extern const methods::Table command_thread_methods;

}  // namespace fxlink::trader
