// The alive orders of the order book ("1", "3", "a"), grouped by their exact
// InstrumentID, in book order: the native index the order checks and the
// frozen funds read instead of walking and copying _OrderDict on every call.
//
// The book's writers (order returns, the order sender's local record, order
// refusals) store and change records through it and keep it in step. The
// book is a live dict clients can change too: every read first checks the
// index against it. When the book's own version moved (a record added,
// replaced or removed by anyone else, or the book cleared) the index is built
// again from the book; a record of the index changed in place (its version
// moved) is read again; a finished record made alive again in place by
// anyone but the writers is seen at the next build. Where a dict's version
// is unknown (dict_versions.h) the index is built again, or its records read
// again, at every read. Each group's generation changes whenever an order
// joins or leaves it or a field the readers use changes, so what is derived
// from a group can be kept until then. Used under data_lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// Sets the session's empty index (TraderSession::alive_orders); the first
// read builds it from the book.
void make_alive_order_index(TraderSession& st);

namespace orders {

// One alive order as the index last read it.
struct AliveOrder {
    pybind11::object key;       // its key in _OrderDict
    pybind11::object record;    // the book's record itself (no copy)
    std::uint64_t version = 0;  // the record's dict version when read
    // The fields the readers select and price by, as read; empty objects for
    // fields the record lacks.
    pybind11::object instrument_id, status, limit_price, volume_total, direction, offset, exchange_id;
    // Those that name the order in a frozen sum's line for an order left out.
    pybind11::object front_id, session_id, order_ref;
};

// The alive orders of one InstrumentID (None for records without one).
struct AliveGroup {
    pybind11::object instrument_id;
    std::size_t slot = 0;            // its place among the groups, fixed until the index is built again
    std::uint64_t generation = 0;    // a new value whenever its orders or their fields above change
    std::vector<AliveOrder> orders;  // in book order
    std::size_t open_orders = 0;     // those whose CombOffsetFlag is "0"
};

// _OrderDict[order_id] = record, the index following. Under data_lock.
// Raises pybind11::error_already_set.
void store_order(TraderSession& st, PyObject* order_id, PyObject* record);

// After a writer changed the record stored under `order_id` in place (it may
// have become alive or ended); the order-book index is told too. Under
// data_lock. Raises pybind11::error_already_set.
void order_changed(TraderSession& st, PyObject* order_id);

// Every group, checked against the book first; valid until data_lock is
// released. Groups stay (perhaps empty) until the index is built again.
// Under data_lock. Raises pybind11::error_already_set.
const std::vector<AliveGroup>& alive_groups(TraderSession& st);

// The group of `instrument_id`, checked against the book first; nullptr when
// no alive order has that id. Under data_lock.
const AliveGroup* alive_group(TraderSession& st, PyObject* instrument_id);

// Changes each time the index is built again (the groups' slots are then
// numbered anew). Under data_lock, after a read.
std::uint64_t alive_index_epoch(TraderSession& st);

}  // namespace orders
}  // namespace fxlink::trader
