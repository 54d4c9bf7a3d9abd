// The backtest's trade commission (get_trade_commission,
// _calculate_trade_commission): the trading session's rule over the
// backtest's trade book, at the rates of its instrument table, the sides
// ordered by the backtest's chronological sort.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"
#include "foundation/method_table.h"

namespace fxlink::backtest {

// The commission of the selected trades, rounded to two places; rate getters
// receive `block`. Raises pybind11::error_already_set.
double trade_commission(BacktestSession& st, PyObject* instrument_id, PyObject* trade_id, bool block);

// get_trade_commission, _calculate_trade_commission.
extern const methods::Table trade_commission_methods;

}  // namespace fxlink::backtest
