// The replay feeder (backtest_quote) of the backtest trading session.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

extern const methods::Table replay_feeder_methods;
// _gil_watch (True): whether the feeder watches the GIL for the client's
// turn on a channel without the demand hook; False keeps the learnt pause.
void install_replay_feeder_attributes(pybind11::handle cls);

}  // namespace fxlink::backtest
