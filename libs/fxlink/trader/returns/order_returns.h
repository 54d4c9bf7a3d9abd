// Order returns (OnRtnOrder): each new state of an order as CTP reports it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "trader/returns/order_side_record.h"

namespace fxlink::trader::returns {

// The book key of an order-side return's fields `rsp` (a dict):
// FrontID_SessionID_OrderRef. Raises pybind11::error_already_set (KeyError
// for a missing field).
pybind11::str order_id_of(PyObject* rsp);

// Files an order-side return's fields `rsp` under `order_id` in `book`: the
// map itself for an order the book lacks (`before_new` runs first, and may
// raise to leave the book as it was; `store_new`, when given, stores it in
// place of a plain item set, so that the book's indexes follow the new key),
// else merged into the stored record, whose keys the return lacks stay.
// Returns the book's record. Call with data_lock held.
pybind11::object file_order_return(PyObject* book, PyObject* order_id, PyObject* rsp,
                                   const std::function<void()>& before_new,
                                   const std::function<void()>& store_new = nullptr);

// Files the return under FrontID_SessionID_OrderRef (the return itself for
// an order the book lacks, logged as an external order when another session
// placed it; else merged into the book's record), posts the SaveTrigger
// "order"; for "a", "0", "2", "4" and "5" queues the account and position
// re-queries and logs the instrument's statistics; last pushes `order`.
// A return without fields is dropped.
void on_order_return(TraderSession& st, const OrderSideRecord& r);

}  // namespace fxlink::trader::returns
