// The four groups of the rate cache that each instrument's record in
// _ProductPropertyDict carries: their keys, in the order results hold them,
// and the marker key whose presence alone marks the group as cached.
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

using KeyList = std::vector<PyObject*>;

// The group's keys as a rate answer carries them (interned, borrowed).
const KeyList& group_keys(RateGroup group);

// The key whose presence in a record marks the group as cached.
PyObject* marker_key(RateGroup group);

// The six keys of MarginRates: the four margin rates, then LongMarginRatio
// and ShortMarginRatio (the instrument table's own ratios).
const KeyList& margin_rate_keys();

}  // namespace fxlink::trader::rates
