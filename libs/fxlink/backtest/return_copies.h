// The backtest session's own return processors, carried as the trading
// session's are but never started by the backtest: a thread run on one and
// fed ResponseRecords keeps the books as the trading session's processors do.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

// _checkOnRtnOrder: the order-return processor over _OnRtnOrderqueue.
extern const methods::Table order_return_copy_methods;

// _checkOnRtnTrade: the trade-return processor over _OnRtnTradequeue (its
// class attribute _trade_order_wait: trader::returns::install_trade_order_wait).
extern const methods::Table trade_return_copy_methods;

}  // namespace fxlink::backtest
