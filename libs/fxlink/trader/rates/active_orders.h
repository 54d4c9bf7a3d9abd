// The orders the frozen-funds sums price (what they read of the active
// orders, "1", "3", "a", taken from the alive-order index), grouped by instrument with what the
// instrument table says of each instrument, read under data_lock so no rate
// merge is seen half done.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "trader/session/session_state.h"

namespace fxlink::trader::rates {

// What the frozen sums read of one alive order, taken under data_lock from
// the alive-order index's reading of its record (trader/orders/alive_orders.h)
// so that later order returns do not change what is priced: the values
// themselves where they are immutable scalars, deep copies otherwise; an
// empty object for a field the record lacks.
struct PricedOrder {
    pybind11::object instrument_id, exchange_id, direction, offset, limit_price, volume_total;
    pybind11::object front_id, session_id, order_ref;  // name the order in the line when it is left out
};

// `value` for the field `key` of a PricedOrder: KeyError(key) when the record
// lacked it, as reading the record would raise.
pybind11::object priced_field(const pybind11::object& value, PyObject* key);

struct InstrumentOrders {
    pybind11::object instrument;             // the orders' InstrumentID
    std::vector<PricedOrder> orders;         // in the order they were selected
    bool listed = false;                     // the instrument table holds it
    bool option = false;                     // its OptionsType marks an option
    double volume_multiple = 0.0;            // its VolumeMultiple (when listed)
    pybind11::object volume_multiple_value;  // the same as the table holds it
};

// The orders grouped by InstrumentID in order of first appearance (None for
// an order without one), each group with its instrument's table entries. An
// unlisted instrument, or one whose VolumeMultiple is no number, comes back
// with `listed` false.
std::vector<InstrumentOrders> group_by_instrument(TraderSession& st, const std::vector<PricedOrder>& orders);

// True when the instrument table holds `instrument_id`.
bool listed(TraderSession& st, PyObject* instrument_id);

// record[key] as a number. Raises pybind11::error_already_set (KeyError,
// TypeError).
double number_of(PyObject* record, PyObject* key);

// The field `key` of a PricedOrder as a number, as number_of reads it from
// the record.
double priced_number(const pybind11::object& value, PyObject* key);

}  // namespace fxlink::trader::rates
