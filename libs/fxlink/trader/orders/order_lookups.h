// The order and trade lookups over the session's books (_OrderDict,
// _TradeDict): deep copies of the records they select, taken under data_lock
// (re-entrant, so a caller that holds it may call them), in book order. What
// they do not find comes back empty; nothing is logged. Raises
// pybind11::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/orders/order_book_index.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::orders {

// The filters of get_symbol_order. A filter that is nullptr, None or empty is
// off; the others must pass, in this order:
//   instrument_id  the record's InstrumentID equals it
//   status         "Alive" ("1", "3", "a") or "Finished" ("0", "2", "4", "5")
//   offset         "Open" (CombOffsetFlag "0") or "Close" (any other flag)
//   direction      "Buy" ("0") or "Sell" ("1")
//   memo           the record's OrderMemo equals it
// A status, offset or direction word other than those (the words are
// case-sensitive) selects nothing.
struct OrderFilter {
    PyObject* instrument_id = nullptr;
    PyObject* status = nullptr;
    PyObject* offset = nullptr;
    PyObject* direction = nullptr;
    PyObject* memo = nullptr;
};

// The books the lookups read and the lock that guards them. The backtest
// session's books are looked up by the same rules.
struct LookupBooks {
    pybind11::object data_lock;
    pybind11::object orders;  // order_id -> OrderRecord
    pybind11::object trades;  // trade_id -> TradeRecord
    // The orders' index, or nullptr: the order of a trade is then found by a
    // walk over the book.
    OrderBookIndex* index = nullptr;
    // The index is read as the session's own writers left it (the session's
    // threads; OrderBookIndex).
    bool writers_only = false;
};

// The trading session's books.
LookupBooks lookup_books(TraderSession& st);

// get_symbol_order: copies of the orders that pass every filter.
pybind11::list symbol_orders(const LookupBooks& books, const OrderFilter& filter);
pybind11::list symbol_orders(TraderSession& st, const OrderFilter& filter);

// get_symbol_trade: copies of the trades of one instrument (all of them for
// an empty id).
pybind11::list symbol_trades(const LookupBooks& books, PyObject* instrument_id);

// get_id_order: a copy of the order filed under `order_id` (a dict); else a
// list: for a non-empty order_id the orders whose own order_id equals it, for
// an empty one the orders passing the instrument and memo filters.
pybind11::object id_order(TraderSession& st, PyObject* instrument_id, PyObject* order_id, PyObject* memo);

// get_order_of_trade: a copy of the first order with the trade's ExchangeID
// and OrderSysID; {} for an unknown trade, an empty book or no such order.
pybind11::dict order_of_trade(const LookupBooks& books, PyObject* trade_id);

// The same for a TradeRecord held by the caller (which need not be in the
// trade book): a copy of the first order with its ExchangeID and OrderSysID.
pybind11::dict order_of_trade_record(const LookupBooks& books, PyObject* trade);
pybind11::dict order_of_trade_record(TraderSession& st, PyObject* trade, bool writers_only = false);

// Rows of get_symbol_order, get_symbol_trade, get_id_order and
// get_order_of_trade on TraderApi.
extern const methods::Table order_lookup_methods;

}  // namespace fxlink::trader::orders
