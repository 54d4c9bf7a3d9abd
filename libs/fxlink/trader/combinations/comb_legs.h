// qry_comb_leg(i) of TraderApi: asks CTP which combinations contain the leg
// i["LegInstrumentID"] (the blocking query ReqQryCombLeg, with the caller's
// dict as its RequestRecord) and returns the set of every combination whose
// answers named that leg (_CombLegIndex), also those learned from the
// queries of the combination's other leg. None when the query failed or
// found nothing (logged to the file only), or when waiting failed (logged
// and printed). Input the request builder refuses raises at once.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::combinations {

// The set of combination ids, or None. No lock is held while it waits.
pybind11::object query_comb_legs(TraderSession& st, PyObject* i);

// Rows of qry_comb_leg (TraderApi).
extern const methods::Table comb_leg_methods;

}  // namespace fxlink::trader::combinations
