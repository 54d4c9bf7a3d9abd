// The backtest snapshot writer (_save_data): order.csv after every fill.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

struct BacktestSession;

extern const methods::Table snapshot_writer_methods;

// Once the writer has ended with its run: takes the SaveTriggers waiting on
// _save_data_queue and, when "order" is among them, rewrites order.csv on the
// calling thread. A file that cannot be written is logged, as by the writer.
// Raises pybind11::error_already_set when the channel fails.
void write_waiting_snapshots(BacktestSession& st);

}  // namespace fxlink::backtest
