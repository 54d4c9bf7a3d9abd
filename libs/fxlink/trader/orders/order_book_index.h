// Every order of an order book (_OrderDict) by its InstrumentID and by its
// OrderSysID, in book order: the native index beside the book that the order
// statistics and the order of a fill read instead of walking the whole book
// under data_lock.
//
// The book is a live dict clients can change too, so every read first checks
// the index against it: when the book's own version moved (a record added,
// replaced or removed by anyone but a writer that told the index) the index
// is built again from the book; a record changed in place (its version
// moved) is read again. The answers are therefore always those of a walk
// over the book as it stands. Where a dict's version is unknown
// (dict_versions.h) the index is built again at every read. A book holding a
// record the index cannot key (not a dict, an id that is not a str) makes
// the readers walk the book instead. Used under data_lock.
//
// Looking for records changed in place reads every record of the book: on a
// busy day's book a few tenths of a millisecond, and milliseconds once the
// book has left the processor's caches, all with the GIL and data_lock held.
// The session's own threads read with `writers_only`: the book's own version
// is still checked, and the records found are read again when they changed,
// but the other records are taken as the session's writers left them (each
// writer that changes a record in place tells the index, changed()). A
// record a client changed in place is then seen at the next read without
// `writers_only`, which the client's own calls make; a lookup of a system id
// that no known record carries reads again the changed records that had no
// id, as an order's first return gives it one.
//
// What the writers tell is also kept as a journal of places, for the
// snapshot writer's copy of the book (records/book_rows.h): while the index
// follows the book, every store and every change in place it learns of is
// noted; a build of the index starts a new journal, and only the latest
// stretch of it is kept.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "records/book_rows.h"

namespace fxlink::trader::orders {

class OrderBookIndex final : public snapshots::WritersJournal {
public:
    OrderBookIndex();
    ~OrderBookIndex() override;
    OrderBookIndex(const OrderBookIndex&) = delete;
    OrderBookIndex& operator=(const OrderBookIndex&) = delete;

    // A writer about to set book[key] asks first; after the store it calls
    // stored() with the answer, and the index takes the store in without a
    // new build. An empty book is followed from its first record on. Under
    // data_lock.
    bool follows(PyObject* book);
    void stored(PyObject* book, PyObject* key, bool followed);

    // After a writer changed the record under `key` in place. Under
    // data_lock. Raises pybind11::error_already_set.
    void changed(PyObject* book, PyObject* key);

    // The records whose InstrumentID is a str for which `matches(id)` holds,
    // in book order, borrowed: the index holds them until its next read or
    // change, under the same data_lock. `matches` is asked once per distinct
    // id. False when the index cannot answer (the caller walks the book); an
    // error raised by `matches` is left to the caller's walk too. Raises
    // pybind11::error_already_set.
    bool orders_of_instruments(PyObject* book, const std::function<bool(PyObject*)>& matches,
                               std::vector<PyObject*>& out, bool writers_only = false,
                               std::vector<std::size_t>* places = nullptr);

    // The index checked against the book as orders_of_instruments() does,
    // and whether it can key every record by its InstrumentID.
    bool ready(PyObject* book, bool writers_only);
    // The InstrumentID (an exact str, borrowed; null when missing) of the
    // record at `place`, as last read.
    PyObject* instrument_at(std::size_t place) const;

    // The first record in book order whose OrderSysID and ExchangeID equal
    // the given texts (exact str); `found` is nullptr when there is none.
    // False when the index cannot answer. Raises pybind11::error_already_set.
    bool first_of_system_id(PyObject* book, PyObject* exchange_id, PyObject* order_sys_id, PyObject*& found,
                            bool writers_only = false);

    snapshots::JournalMark mark() const override;
    bool told_since(PyObject* book, const snapshots::JournalMark& mark, std::vector<std::size_t>& places) override;
    PyObject* record_at(std::size_t place) const override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace fxlink::trader::orders
