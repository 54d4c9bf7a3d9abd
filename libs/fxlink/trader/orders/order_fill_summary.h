// The fill summary an order record carries: `trades_list`, its trades once
// they add up to its traded volume (get_trade_of_order), and `trade_price`,
// their average price: an ordinary order's traded amount over its
// VolumeTraded; a combination's first-leg amount less its second-leg amount,
// over its VolumeTraded. An order whose VolumeTraded is 0 keeps its
// trade_price (there is no average to take). The order answers of the login chain and the
// trade-return thread both write it, and the order-return processor completes
// it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "trader/session/pipeline_state.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::orders {

// Sets `trades_list` of `order` (filed under `order_id`) to `trades` and,
// when the list is not empty, `trade_price` from them; `log` tells of a
// combination id that does not name two legs (no trade_price then). Raises
// pybind11::error_already_set.
void write_fill_summary(PyObject* order, PyObject* order_id, const pybind11::list& trades,
                        const std::function<void(const std::string&)>& log);

// Sets `trades_list` of `order` (the record filed under `order_id`) and, when
// the list is not empty, `trade_price`. A combination id that does not name
// two legs gets no trade_price (logged). Call with data_lock held; raises
// pybind11::error_already_set.
void attach_fill_summary(TraderSession& st, PyObject* order, PyObject* order_id);

// The same for the session of the request pipeline `st`, the trades taken
// from its own lookup.
void attach_fill_summary(PipelineState& st, PyObject* order, PyObject* order_id);

// The same, only once the order has traded (not "a") and its fills in the
// trade book add up to its VolumeTraded; otherwise the record is left as it
// is. The order-return processor calls it on every return, so an order's
// summary is complete whichever of its last return and its last fill comes
// first. Call with data_lock held.
void complete_fill_summary(TraderSession& st, PyObject* order, PyObject* order_id);

}  // namespace fxlink::trader::orders
