// The data-frame forms of the frozen funds (get_frozen_pos2,
// get_frozen_margin2, get_frozen_commission2), offered to clients only: the
// same sums over polars frames of the orders, with their own narrower rules
// (exact instrument ids, no leg matching, no combination pricing, no leg
// split of a combination's commission rates). Unlike the dict forms they may
// raise (an instrument the table lacks, a frame without a column).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::rates {

// Rows of get_frozen_pos2, get_frozen_margin2 and get_frozen_commission2
// (TraderApi).
extern const methods::Table frozen_frame_methods;

}  // namespace fxlink::trader::rates
