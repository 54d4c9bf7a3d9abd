// The backtest's order and trade lookups over _OrderDict and _TradeDict. The
// list lookups and the order of a trade are the live session's, under
// data_lock with deep copies; the order of an id and the trades of an order
// hand out the book's own objects, without the lock.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"
#include "foundation/method_table.h"

namespace fxlink::backtest {

// The trades_list of the order filed under `order_id`: the book's own list,
// whose items are _TradeDict's own records. KeyError for an unknown order or
// one without trades_list. Raises pybind11::error_already_set.
pybind11::object trades_of_order(BacktestSession& st, PyObject* order_id);

// get_symbol_trade, get_symbol_order, get_id_order, get_trade_of_order,
// get_order_of_trade.
extern const methods::Table book_lookup_methods;

}  // namespace fxlink::backtest
