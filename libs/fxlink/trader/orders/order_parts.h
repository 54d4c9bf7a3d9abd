// What the order statistics read of one record, shared by the statistics
// computed over the books (order_risk.cpp) and their running sums
// (order_risk_sums.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::orders::parts {

// The record's field, None when it lacks it.
pybind11::object value_of(PyObject* record, PyObject* key);

// A CZCE trade number: the TradeID read as a whole number, blanks around it
// ignored; none when it does not read as one (it then pairs with nothing),
// unless `must_read`.
pybind11::object trade_number(PyObject* trade_id, bool must_read);

// |a - b| == 1 for two trade numbers.
bool adjacent(const pybind11::object& a, const pybind11::object& b);

// One order's part of the figures, as read from its record.
struct OrderPart {
    pybind11::object status;  // empty when the record lacks it
    pybind11::object traded;  // VolumeTraded, None when missing
    pybind11::object offset;  // CombOffsetFlag, None when missing
    pybind11::object key;     // (Direction, CombOffsetFlag, VolumeTotalOriginal, LimitPrice)
};
OrderPart order_part(PyObject* record);

}  // namespace fxlink::trader::orders::parts
