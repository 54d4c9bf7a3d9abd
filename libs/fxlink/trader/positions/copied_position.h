// _get_position3 of TraderApi: the PositionRecord of one instrument built
// from deep copies of its position details taken under data_lock, each total
// summed over the copies without the lock. It reads and writes no stored
// record. Its rules differ from _get_position: details with volume 0 count in
// the margins, a Direction other than "0"/"1" counts in the margins only, the
// side margins are summed only for a side with volume, a VolumeMultiple of 0
// becomes NaN, and a combination id takes its class from its first leg.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "foundation/method_table.h"
#include "trader/positions/buildable_legs.h"
#include "trader/positions/position_parts.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::positions {

// The combination branch: the 18 values of `values` from deep copies of the
// combination's leg details whose leg position detail exists, marked at the
// spread quote of the legs. Leaves `values` as it is without leg details.
void sum_copied_combination(TraderSession& st, PyObject* combination_id, const Legs& legs, PositionValues& values);

// Rows of _get_position3 (TraderApi).
extern const methods::Table copied_position_methods;

}  // namespace fxlink::trader::positions
