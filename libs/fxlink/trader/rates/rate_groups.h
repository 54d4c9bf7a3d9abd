// The four groups of the rate cache that each instrument's record in
// _ProductPropertyDict carries: the keys a rate answer of each group supplies
// (in the order of the shared rate records) and the marker key whose presence
// alone marks the group as cached. The request builder's cache test, the
// answers' merges and the rate getters all read them from here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace fxlink::trader::rates {

enum class RateGroup {
    Margin,            // the four margin rates (ReqQryInstrumentMarginRate)
    Commission,        // the six commission rates (ReqQryInstrumentCommissionRate)
    OptionCost,        // the five option trading costs (ReqQryOptionInstrTradeCost)
    OptionCommission,  // the six commission rates and two exercise rates (ReqQryOptionInstrCommRate)
};

// The keys a rate answer of the group supplies (interned, borrowed).
const std::vector<PyObject*>& answer_keys(RateGroup group);

// The key whose presence in a record marks the group as cached.
PyObject* marker_key(RateGroup group);

}  // namespace fxlink::trader::rates
