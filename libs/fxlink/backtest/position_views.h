// The backtest's position records and account view: a fresh, flat
// PositionRecord per instrument or two-leg spread with its rates from the
// instrument table, the cached records of _Position, and the account.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"
#include "foundation/method_table.h"

namespace fxlink::backtest {

// A new flat PositionRecord of `id` (nothing cached): for a spread id
// ("SP a&b" or "a&b") leg 1's exchange, class and rates, leg 2's rates
// asked as well. An option (or a spread whose leg 1 is one) carries its
// option rates and strike price, 40 keys; a future 38. KeyError for an id or
// leg not in the table, ValueError for a spread id without exactly two legs.
pybind11::dict build_position(BacktestSession& st, PyObject* id, bool block);

// The cached record of `id`, built and stored under data_lock on first use;
// _Position itself for an empty id (None or "").
pybind11::object position_of(BacktestSession& st, PyObject* id, bool block);

// _get_position, get_position, get_position_ctp, get_account.
extern const methods::Table position_view_methods;

}  // namespace fxlink::backtest
