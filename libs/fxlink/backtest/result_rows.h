// The rows of the backtest result table (_result_data) and the chart points
// the engine draws from them. A row is a deep copy of the account, overlaid
// by an order record (the filled one, or an empty Order), then by the row's
// own keys, as a dict.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"

namespace fxlink::backtest {

// The constructor's row: the opening account with an empty order, its
// ctp_datetime, win and profit None.
pybind11::dict first_row(BacktestSession& st);

// The row of a new trading day seen by the quote thread: ctp_datetime the
// quote's datetime, Direction and CombOffsetFlag "", win None, profit 0.0,
// the quote's InstrumentID, Commission 0.0 and the new TradingDay.
pybind11::dict day_row(BacktestSession& st, PyObject* quote, PyObject* trading_day);

// The row of a fill: the filled order, ctp_datetime of the signal quote, and
// the request's Direction and Offset texts as Direction and CombOffsetFlag.
pybind11::dict fill_row(BacktestSession& st, PyObject* order, PyObject* ctp_datetime, PyObject* direction,
                        PyObject* offset);

// When the engine draws a balance line, hands it the row's point:
// current_datetime, current_balance and pre_balance rounded to 2 places,
// current_risk_ratio to 4, as keyword arguments.
void draw_row(BacktestSession& st, const pybind11::dict& row);

}  // namespace fxlink::backtest
