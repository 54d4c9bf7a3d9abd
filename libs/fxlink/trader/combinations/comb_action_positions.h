// get_comb_action_pos() of TraderApi: the position records of _Position
// filed under ids the instrument table does not list (such as the record of
// an accepted combination action's combination id), as a new dict of deep
// copies taken under data_lock.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::combinations {

// Rows of get_comb_action_pos (TraderApi).
extern const methods::Table comb_action_position_methods;

}  // namespace fxlink::trader::combinations
