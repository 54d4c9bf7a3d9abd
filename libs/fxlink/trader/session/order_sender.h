// The order sender (_whilereq_order).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader {

extern const methods::Table order_sender_methods;

}  // namespace fxlink::trader
