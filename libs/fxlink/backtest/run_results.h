// The end of a backtest: the engine's chart stream closed, the result rows of
// the backtest period kept and sorted, the summary computed and merged with
// the engine's risk metrics, backtest_result.csv written, the summary
// printed and, without a balance line, the engine's finish step called.
// Nothing ends silently: a run without rows in its period logs one line
// saying why (no quote replayed, or none of its rows in the period), and a
// result file that cannot be written is logged while the summary is still
// printed and handed on.
#pragma once

#include "backtest/session_state.h"

namespace fxlink::backtest {

// Runs the end-of-run step once, on the caller's thread (the feeder's).
// Raises pybind11::error_already_set; the later steps then do not run.
void finish_run(BacktestSession& st);

}  // namespace fxlink::backtest
