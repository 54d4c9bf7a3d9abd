// Per-instrument order statistics of the account (OrderRiskStats), computed
// on demand from the books under data_lock: orders sent and ended with volume
// left, lots opened and traded, self-trades, the information count, the
// order-to-trade ratio and repeated orders.
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader::orders {

// get_order_risk: {cancel_count, open_volume, order_count, self_trade_count,
// order_exe, otr, repeat, repeat_open, repeat_close}, all 0 while the order
// book is empty. Otherwise the instrument's record in the instrument table
// decides the rules (an option is counted with every option of its
// underlying); KeyError naming the instrument when the table lacks it.
// Changes nothing, logs nothing. Raises pybind11::error_already_set.
pybind11::dict order_risk(TraderSession& st, PyObject* instrument_id);

// Whether an order on `instrument_id` counts for the `requested` futures or
// combination id: the requested id begins that id or follows a blank or "&"
// in it (the instrument itself, a combination with it as a leg, an option
// whose id starts with it; not "jm2605" for "m2605"). Ids that are not both
// texts count when equal. The backtest's statistics count by the same rule.
// Raises pybind11::error_already_set.
bool names_instrument(PyObject* instrument_id, PyObject* requested);

// Installs get_order_risk on TraderApi.
void install_order_risk(pybind11::handle cls);

}  // namespace fxlink::trader::orders
