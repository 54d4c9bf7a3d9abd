// The long waits of the trading session's threads, in seconds: the query
// sender's wait for each answer (120), the connect watchdog's wait for the
// first connection (30), a blocking caller's wait for the QueryResult of its
// query (30; 60 for quotes and market snapshots), and how long a fill waits
// for its order before the trade-return thread logs it (60). They are the
// class attributes `_answer_wait`, `_connect_wait`, `_result_wait`,
// `_quote_result_wait` and `_trade_order_wait` of TraderApi, read when each
// wait starts, so tests can shorten them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::trader {

// Raise pybind11::error_already_set when the attribute is not a number.
double answer_wait_seconds(PyObject* self);
double connect_wait_seconds(PyObject* self);
double result_wait_seconds(PyObject* self);
double quote_result_wait_seconds(PyObject* self);
double trade_order_wait_seconds(PyObject* self);

}  // namespace fxlink::trader
