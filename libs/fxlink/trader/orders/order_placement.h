// insert_order(i) of TraderApi: the pre-trade checks of the order request,
// then its send through the request builder and the wait for its own
// OrderSendResult. Refusals, send failures and timeouts are texts, logged
// and returned; client input never raises out of it.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::orders {

// Rows of insert_order and _insert_order_checks (the checks alone, None
// when they pass: the benchmark's entry) on TraderApi.
extern const methods::Table order_placement_methods;

}  // namespace fxlink::trader::orders
