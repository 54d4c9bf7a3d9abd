// The backtest session's own return processors, carried as the trading
// session's are but never started by the backtest: a thread run on one and
// fed ResponseRecords keeps the books as the trading session's processors do.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

// _checkOnRtnOrder: the order-return processor over _OnRtnOrderqueue.
void install_order_return_copy(pybind11::handle cls);

// _checkOnRtnTrade and its class attribute _trade_order_wait: the
// trade-return processor over _OnRtnTradequeue.
void install_trade_return_copy(pybind11::handle cls);

}  // namespace fxlink::backtest
