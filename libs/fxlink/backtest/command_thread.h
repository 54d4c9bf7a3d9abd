// The backtest session's command thread: the shared dispatch over the
// backtest's own command table, answers on ans_queue, its own subscription
// steps (a Subscribe leaves the unsubscribed ids as they are).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

struct BacktestSession;

// _ReqOperation.
extern const methods::Table command_thread_methods;

// Interns the command table's texts.
void install_command_table(pybind11::handle cls);

// Runs the first command waiting in Reqqueue on the calling thread, as the
// command thread would run it next, when that thread waits idle on Reqqueue
// with nothing held: a client that waits for the answer to the command it
// has just sent then gets it without two thread wake-ups. True when one ran.
// Call with the GIL held; an error the command raises (an interrupt) passes
// on.
bool run_waiting_command(PyObject* self, BacktestSession& st);

}  // namespace fxlink::backtest
