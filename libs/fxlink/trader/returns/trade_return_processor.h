// The trade-return processor (_checkOnRtnTrade, the worker sendOnRtnTrade):
// registers every fill of _OnRtnTradequeue once as a TradeRecord of
// _TradeDict (the test and the store in one data_lock hold), ties it to its
// order, logs it, groups the fills of each order in _order_trade and applies
// them in one batch once they can be applied together (an order of one
// instrument at once, a spread order when both legs are filled in equal
// volume).
//
// Items taken while the session is logged out wait in arrival order and are
// handled first once it logs in; the StopSentinel ends the thread at once,
// and so does the session's shutdown while it waits. A fill whose order the
// book does not hold yet is parked, with later fills of the same order
// system id behind it, while other orders go on; filing an order wakes it
// (trade_wake.h), and it is applied with its own arrival time. One parked
// longer than `_trade_order_wait` seconds (60) is logged once. The thread
// keeps its own references to pending fills, so a reconnection that empties
// the books loses none; a fill registered before the latest connection is
// not applied to the reloaded books, which hold it.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::returns {

// Rows of _checkOnRtnTrade (TraderApi; the class attribute _trade_order_wait is
// install_trade_order_wait's, trade_return_frame.h).
extern const methods::Table trade_return_processor_methods;

}  // namespace fxlink::trader::returns
