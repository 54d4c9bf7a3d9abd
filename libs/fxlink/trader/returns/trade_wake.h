// The wake-up of fills held back for their order: the trade-return thread
// parks a fill whose order the order book does not hold yet, and whoever
// files orders (the order-return processor, the order query answers) wakes
// it by putting one marker on its channel, so parked fills are retried when
// an order comes, never polled for.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "trader/session/session_state.h"

namespace fxlink::trader::returns {

// The marker object (borrowed, one for the process).
PyObject* fill_wake_marker();

// Puts the marker on _OnRtnTradequeue when fills are parked and no marker is
// on its way. Call after the order is filed, with data_lock held or not.
// Raises pybind11::error_already_set when the channel fails.
void wake_parked_fills(TraderSession& st);

}  // namespace fxlink::trader::returns
