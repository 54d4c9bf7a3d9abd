// The long waits of the trading session's threads, in seconds: the query
// sender's wait for each answer (120), the connect watchdog's wait for the
// first connection (30), a blocking caller's wait for the QueryResult of its
// query (30; 60 for quotes and market snapshots), and the pause before a
// failed step of the login chain is tried again (1, after the flow-control
// wait) with the number of such retries (5). They are the class attributes
// `_answer_wait`, `_connect_wait`, `_result_wait`, `_quote_result_wait`,
// `_retry_pause` and `_retry_limit` of TraderApi, read when each wait starts,
// so tests can shorten them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::trader {

// Raise pybind11::error_already_set when the attribute is not a number.
double answer_wait_seconds(PyObject* self);
double connect_wait_seconds(PyObject* self);
double retry_pause_seconds(PyObject* self);
long retry_limit(PyObject* self);
double result_wait_seconds(PyObject* self);
double quote_result_wait_seconds(PyObject* self);

}  // namespace fxlink::trader
