// The response processor (_checkrsp).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::responses {

extern const methods::Table response_processor_methods;

}  // namespace fxlink::trader::responses
