// cancel_order(i) of TraderApi: refuses an order that is finished, unknown
// or not named, completes the cancel from the order's record (copied under
// data_lock) and sends it, waiting for its own OrderSendResult. Every
// outcome is a value; client input never raises out of it.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::orders {

// Rows of cancel_order (TraderApi).
extern const methods::Table order_cancellation_methods;

}  // namespace fxlink::trader::orders
