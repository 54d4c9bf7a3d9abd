// Frozen positions (get_frozen_pos): how much of an instrument's or a
// combination's short and long positions the working closing orders of the
// order book hold back, split into today's and earlier positions where the
// exchange keeps them apart (SHFE, INE).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::rates {

// The FrozenPosition {short_frozen_today, long_frozen_today,
// short_frozen_his, long_frozen_his} of `instrument_id` over every working
// closing order ("1", "3", "a"; flag not "0") sharing a leg with it, counted
// directly or reversed by which legs the two ids share. Holds data_lock
// throughout (re-entrant: callers holding it may call). Raises
// pybind11::error_already_set for a record that lacks a field it reads.
pybind11::dict frozen_position(TraderSession& st, PyObject* instrument_id);

// A FrozenPosition of four integer zeros.
pybind11::dict zero_frozen_position();

// Rows of get_frozen_pos (TraderApi).
extern const methods::Table frozen_position_methods;

}  // namespace fxlink::trader::rates
