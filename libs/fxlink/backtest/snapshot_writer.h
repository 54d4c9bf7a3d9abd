// The backtest snapshot writer (_save_data): order.csv after every fill.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

extern const methods::Table snapshot_writer_methods;

}  // namespace fxlink::backtest
