// The connect watchdog (init_notify): a first connection that does not come
// within the class attribute _connect_wait (30 s by default) starts the
// fatal-error shutdown.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader {

// The worker body.
extern const methods::Table connect_watchdog_methods;

// The class attributes of its waits.
void install_connect_watchdog_attributes(pybind11::handle cls);

}  // namespace fxlink::trader
