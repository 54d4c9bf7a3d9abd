// The input rules an order request meets in both trading sessions before any
// other check: a price an order can be booked or sent at, the hedge codes,
// texts the wire can carry, and the one refusal text of invalid input.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::records {

// A price no order is booked or sent at: one that does not equal itself
// (NaN) or an infinite float. None (a market order) is not. Raises
// pybind11::error_already_set when the value does not compare.
bool unusable_price(PyObject* price);

// One of CTP's hedge-flag codes: "1" speculation, "2" arbitrage, "3" hedge,
// "5" market maker, "6" speculation-hedge, "7" hedge-speculation.
bool is_hedge_code(PyObject* value);

// A text UTF-8 can encode (no lone surrogate), as the wire carries it; any
// value that is no text passes (the request builder refuses what it cannot
// set).
bool wire_text(PyObject* value);

// The values the refusal of invalid input shows; an empty one shows as None.
struct OrderInputs {
    pybind11::object price;  // LimitPrice, or the price a market order is checked at
    pybind11::object volume, min_limit_volume, max_limit_volume, min_market_volume, max_market_volume;
    pybind11::object lower_limit, upper_limit;  // the quote's LowerLimitPrice and UpperLimitPrice
    pybind11::object tick, direction, offset;
    pybind11::object exchange_id;  // the instrument's
};

// "{now} -报单失败,输入参数不合法,价格:{price},数量:{volume},最小限价单数量:..,
// 最大限价单数量:..,最小市价单数量:.., 最大市价单数量:.., ,跌停价:..,涨停价:..,
// 价格最小跳:..,交易方向:..,开平:..,合约交易所:..", values in their printed form
// (each cut when long), no line break at the end.
std::string invalid_input_text(const OrderInputs& inputs);

// The instrument's and the quote's values of `inputs` read from its record
// and a quote (None when there is none); a key either lacks shows as None.
// Raises pybind11::error_already_set when a mapping fails otherwise.
void read_order_inputs(OrderInputs& inputs, PyObject* instrument, PyObject* quote);

}  // namespace fxlink::records
