// Frozen funds and position margin of the backtest: every order fills at
// once, so nothing is ever frozen; the position margin is the sum of the
// position records' margins.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"
#include "foundation/method_table.h"

namespace fxlink::backtest {

// The FrozenPosition of `instrument_id`: four integer zeros, since nothing
// stays working to hold a position back.
pybind11::dict frozen_position(BacktestSession& st, PyObject* instrument_id);

// Sum of `margin` over every record of _Position, in its order, from the
// integer 0, taken while data_lock is held. KeyError for a record without it.
pybind11::object position_margin(BacktestSession& st);

// get_frozen_pos, get_frozen_margin, get_frozen_commission, get_pos_margin.
extern const methods::Table frozen_fund_methods;

}  // namespace fxlink::backtest
