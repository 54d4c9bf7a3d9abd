// The backtest's order statistics (get_order_risk): the trading session's
// rule over the backtest's books, in its backtest form: seven keys, orders
// counted by id in both directions (an asked combination counts its legs),
// no option grouping, the order-to-trade ratio without fills by exchange
// and code, and a CZCE trade id that must read as a whole number.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"
#include "foundation/method_table.h"

namespace fxlink::backtest {

// The statistics of the instrument; KeyError for a code the table lacks
// while the order book holds orders. Raises pybind11::error_already_set.
pybind11::dict order_risk(BacktestSession& st, PyObject* instrument_id);

// get_order_risk.
extern const methods::Table order_risk_methods;

}  // namespace fxlink::backtest
