// The orders the frozen-funds sums price (copies of active orders, "1", "3",
// "a", taken from the alive-order index), grouped by instrument with what the
// instrument table says of each instrument, read under data_lock so no rate
// merge is seen half done.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "trader/session/session_state.h"

namespace fxlink::trader::rates {

struct InstrumentOrders {
    pybind11::object instrument;             // the orders' InstrumentID
    std::vector<pybind11::object> orders;    // in the order they were selected
    bool listed = false;                     // the instrument table holds it
    bool option = false;                     // its OptionsType marks an option
    double volume_multiple = 0.0;            // its VolumeMultiple (when listed)
    pybind11::object volume_multiple_value;  // the same as the table holds it
};

// The orders grouped by InstrumentID in order of first appearance (None for
// an order without one), each group with its instrument's table entries. An
// unlisted instrument, or one whose VolumeMultiple is no number, comes back
// with `listed` false.
std::vector<InstrumentOrders> group_by_instrument(TraderSession& st, const std::vector<pybind11::object>& orders);

// True when the instrument table holds `instrument_id`.
bool listed(TraderSession& st, PyObject* instrument_id);

// record[key] as a number. Raises pybind11::error_already_set (KeyError,
// TypeError).
double number_of(PyObject* record, PyObject* key);

}  // namespace fxlink::trader::rates
