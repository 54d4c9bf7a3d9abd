// The backtest snapshot writer (_save_data): order.csv after every fill.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

struct BacktestSession;

void install_snapshot_writer(pybind11::handle cls);

// Once the writer has ended with its run: takes the SaveTriggers waiting on
// _save_data_queue and, when "order" is among them, rewrites order.csv on the
// calling thread. A file that cannot be written is logged, as by the writer.
// Raises pybind11::error_already_set when the channel fails.
void write_waiting_snapshots(BacktestSession& st);

}  // namespace fxlink::backtest
