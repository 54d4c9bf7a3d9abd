// The market-data session's to_dict and _checkrsp, which nothing in the
// session runs.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::marketdata {

extern const methods::Table idle_response_copy_methods;

}  // namespace fxlink::marketdata
