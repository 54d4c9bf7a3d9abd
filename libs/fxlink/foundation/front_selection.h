// Ordering of front addresses by TCP connect latency.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::fronts {

// select_fastest_front(front_addresses, timeout=2.0, max_workers=10): the
// reachable addresses as (address, milliseconds) pairs, fastest first.
pybind11::list select_fastest_front(pybind11::object front_addresses, double timeout = 2.0, long max_workers = 10);

// Module-level _measure_latency and select_fastest_front.
extern const methods::Table front_selection_functions;

}  // namespace fxlink::fronts
