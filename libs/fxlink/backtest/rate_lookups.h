// The backtest's rates, answered from the instrument table alone (no query,
// no cache): futures margin by money and commission per lot, and the option
// costs and option commission rates an option's entry carries.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"
#include "foundation/method_table.h"

namespace fxlink::backtest {

// The instrument table's entry of `id`; KeyError naming the id.
pybind11::object table_entry(BacktestSession& st, PyObject* id);

// MarginRates of a future: the entry's OpenRatioByMoney as the long and
// short ratio by money and as the plain ratios, the integer 0 by volume.
pybind11::dict symbol_margin_rates(BacktestSession& st, PyObject* id);

// CommissionRates of a future: 0 by money, the entry's OpenRatioByVolume per
// lot for open, close and close today.
pybind11::dict symbol_commission_rates(BacktestSession& st, PyObject* id);

// MarginRates, option form: the entry's five option costs when it holds
// FixedMargin, else the eleven zeros (with `block` also a log line).
pybind11::dict option_margin_rates(BacktestSession& st, PyObject* id, bool block);

// CommissionRates, option form: the entry's eight rates when it holds
// OpenRatioByMoney, else the eight zeros (with `block` also a log line).
pybind11::dict option_commission_rates(BacktestSession& st, PyObject* id, bool block);

// get_symbol_marginrate, get_symbol_commission.
extern const methods::Table rate_lookup_methods;
// get_option_royalty, get_option_marginrate, get_option_magin, get_option_commission.
extern const methods::Table option_cost_methods;

}  // namespace fxlink::backtest
