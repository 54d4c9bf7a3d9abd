// The backtest session's command thread: the shared dispatch over the
// backtest's own command table, answers on ans_queue, its own subscription
// steps (a Subscribe leaves the unsubscribed ids as they are).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

// _ReqOperation, and the table's texts interned.
void install_command_thread(pybind11::handle cls);

}  // namespace fxlink::backtest
