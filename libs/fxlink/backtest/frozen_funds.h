// Frozen funds and position margin of the backtest: every order fills at
// once, so nothing is ever frozen; the position margin is the sum of the
// position records' margins.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"

namespace fxlink::backtest {

// Sum of `margin` over every record of _Position, in its order, from the
// integer 0, taken while data_lock is held. KeyError for a record without it.
pybind11::object position_margin(BacktestSession& st);

// get_frozen_pos, get_frozen_margin, get_frozen_commission, get_pos_margin.
void install_frozen_funds(pybind11::handle cls);

}  // namespace fxlink::backtest
