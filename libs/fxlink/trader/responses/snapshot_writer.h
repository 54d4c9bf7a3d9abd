// The snapshot writer (_save_data).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::responses {

extern const methods::Table snapshot_writer_methods;

}  // namespace fxlink::trader::responses
