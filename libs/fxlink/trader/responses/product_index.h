// The instrument table's index by product: product id -> the instruments of
// that product, so that a rate answer naming a product finds its instruments
// without scanning _ProductPropertyDict. The table's writers (the instrument
// answers and the cache load) store through it and keep it in step. The
// table and its records are live dicts clients can change: a lookup builds
// the index again from the table when the table was changed by anyone else
// (its dict version moved) or when a record it holds no longer names the
// product, and reads the ProductID again of every record whose own dict
// version moved since it was indexed (a ProductID changed in place).
// Read and written under data_lock.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// Sets the session's index (TraderSession::product_index), built over its
// ProductPropertyDict. Raises pybind11::error_already_set.
void make_product_index(TraderSession& st);

namespace responses {

// table[id] = record, and the record taken into the index under its
// ProductID. Raises pybind11::error_already_set.
void store_instrument(TraderSession& st, PyObject* id, PyObject* record);

// After an answer was merged into the record stored under `id` (whose
// ProductID may have changed): the index follows. Raises
// pybind11::error_already_set.
void reindex_instrument(TraderSession& st, PyObject* id);

// The records of the table whose ProductID equals `product`, in the order
// they were indexed. Raises pybind11::error_already_set.
pybind11::list instruments_of_product(TraderSession& st, PyObject* product);

}  // namespace responses
}  // namespace fxlink::trader
