// The position snapshot PositionTest.json in the session's log directory:
// one JSON object whose members Position, MiDdict and Account are set from
// _Position, _MiDdict and _AccountDict, its other members kept in place.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/session/session_state.h"

namespace fxlink::trader {

// Writes the snapshot under data_lock: the object is written to a temporary
// file that then replaces the old one, so no half-written file is ever left.
// An existing file that does not parse as a JSON object is kept beside it as
// PositionTest.json.bad (logged) and a fresh object is written. Raises
// pybind11::error_already_set when the file cannot be read or written or a
// book holds a value JSON cannot represent; the old file then stays.
void write_position_snapshot(TraderSession& st);

// log_json as a method of the class.
extern const methods::Table position_snapshot_methods;

}  // namespace fxlink::trader
