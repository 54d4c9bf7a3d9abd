// The fatal-error shutdown (exception_thread_td).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

void install_fatal_error_shutdown(pybind11::handle cls);

}  // namespace fxlink::trader
