// The trades of one order (get_trade_of_order): deep copies of the trade
// book's records with the order's ExchangeID and OrderSysID, handed out only
// once their volumes add up to the order's traded volume.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::orders {

// Under data_lock (re-entrant, so callers that hold it may call): the copies
// in book order when their Volume sum equals the order's VolumeTraded (twice
// it for a combination order, whose id holds "&"); otherwise, and for an
// unknown order or an empty book, an empty list. Raises
// pybind11::error_already_set.
// `writers_only` on the session's own threads (trade_index.h).
pybind11::list trades_of_order(TraderSession& st, PyObject* order_id, bool writers_only = false);

// get_trade_of_order as a method of the class.
extern const methods::Table trades_of_order_methods;

// The volume an order's trades add up to once all are filed: its
// VolumeTraded, twice it for a combination order (both legs trade). Raises
// pybind11::error_already_set.
pybind11::object traded_target(PyObject* order);

}  // namespace fxlink::trader::orders
