// The backtest snapshot writer (_save_data): order.csv after every fill.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

void install_snapshot_writer(pybind11::handle cls);

}  // namespace fxlink::backtest
