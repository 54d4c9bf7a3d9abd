// The fatal-error shutdown (exception_thread_td).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader {

extern const methods::Table fatal_error_shutdown_methods;

}  // namespace fxlink::trader
