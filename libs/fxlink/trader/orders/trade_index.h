// The trade book's records by their (ExchangeID, OrderSysID) and by their
// InstrumentID, in book order: the native index that the trades of an order,
// and an instrument's trades that a fill's commission is priced from, are
// read from instead of a walk over the whole day's trades at every order
// return and fill.
//
// The trade book only grows while a session runs: each read lists the book
// and compares it with the list it last read (the same dicts, their version
// tags unchanged), reads only the records added at its end, and builds the
// index again from the book whenever anything else changed (a record changed
// in place, removed, replaced or moved, the book emptied). Its answers are
// those of a walk over the book as it stands. Reads for the session's own
// threads (`writers_only`) take the trades the trade returns stored from the
// journal they keep (grown_book.h) and list the book only when its version
// tag shows another change; a trade a client changed in place is then seen
// at the next read of a client's call. Used under data_lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/grown_book.h"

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
    // values that cannot be keys, or a book that Python code run by hashing
    // or comparing ids changed meanwhile): the caller walks the book. Raises
    // pybind11::error_already_set.
    bool trades_of(PyObject* book, PyObject* exchange_id, PyObject* order_sys_id, std::vector<PyObject*>& out,
                   bool writers_only = false);

    // The records of `book` whose InstrumentID equals `instrument_id`, in
    // book order (borrowed, as above). False when the index cannot answer as
    // a walk comparing InstrumentID would: the id no exact text, or a record
    // whose InstrumentID is missing or no exact text.
    bool trades_of_instrument(PyObject* book, PyObject* instrument_id, std::vector<PyObject*>& out,
                              bool writers_only = false);

    // The records of `book` whose InstrumentID and TradeID equal the given
    // ones, in book order (borrowed, as above): what a walk over the
    // instrument's trades comparing TradeID finds. False when the index
    // cannot answer so: either id no exact text, or a record whose
    // InstrumentID or TradeID is missing or no exact text (the walk reads, or
    // raises for, each one).
    bool trades_of_instrument_with_id(PyObject* book, PyObject* instrument_id, PyObject* trade_id,
                                      std::vector<PyObject*>& out, bool writers_only = false);

    // The places in the book of the records trades_of_instrument() gives,
    // in book order, and the book's records by place (both valid until the
    // next read), with the number of the index's build they belong to: a
    // build keeps its places and only adds to them. False as
    // trades_of_instrument().
    struct Places {
        const std::vector<std::size_t>* places = nullptr;
        const std::vector<PyObject*>* records = nullptr;
        std::uint64_t generation = 0;
    };
    bool instrument_places(PyObject* book, PyObject* instrument_id, bool writers_only, Places& out);

    // The writers' journal of the trade book (held by the session).
    void use_journal(const dicts::StoreJournal* journal) { journal_ = journal; }

private:
    // Takes in the records added to `book` since the last read, or builds
    // the index again. False when it cannot be built.
    bool follow(PyObject* book, bool writers_only);

    struct State;
    std::unique_ptr<State> s_;
    const dicts::StoreJournal* journal_ = nullptr;
};

}  // namespace fxlink::trader::orders
