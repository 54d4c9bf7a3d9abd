// The trade book's records by their (ExchangeID, OrderSysID), in book order:
// the native index that the trades of an order are read from instead of a
// walk over the whole day's trades at every order return and fill.
//
// The trade book only grows while a session runs: each read lists the book
// and compares it with the list it last read (the same dicts, their version
// tags unchanged), reads only the records added at its end, and builds the
// index again from the book whenever anything else changed (a record changed
// in place, removed, replaced or moved, the book emptied). Its answers are
// those of a walk over the book as it stands. Used under data_lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace fxlink::trader::orders {

class TradeIndex {
public:
    TradeIndex();
    ~TradeIndex();
    TradeIndex(const TradeIndex&) = delete;
    TradeIndex& operator=(const TradeIndex&) = delete;

    // The records of `book` (a dict) whose ExchangeID and OrderSysID equal
    // the given values, in book order (borrowed: valid while data_lock is
    // held). False when the index cannot answer (a record that is no dict,
    // or values that cannot be keys): the caller walks the book. Raises
    // pybind11::error_already_set.
    bool trades_of(PyObject* book, PyObject* exchange_id, PyObject* order_sys_id, std::vector<PyObject*>& out);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace fxlink::trader::orders
