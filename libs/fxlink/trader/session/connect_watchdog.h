// The connect watchdog (init_notify): a first connection that does not come
// within the class attribute _connect_wait (30 s by default) starts the
// fatal-error shutdown.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

void install_connect_watchdog(pybind11::handle cls);

}  // namespace fxlink::trader
