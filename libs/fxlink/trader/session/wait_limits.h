// The long waits of the trading session's threads, in seconds: the query
// sender's wait for each answer (120) and the connect watchdog's wait for the
// first connection (30). They are the class attributes `_answer_wait` and
// `_connect_wait` of TraderApi, read when each wait starts, so tests can
// shorten them.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

// Raise pybind11::error_already_set when the attribute is not a number.
double answer_wait_seconds(PyObject* self);
double connect_wait_seconds(PyObject* self);

// The two class attributes with their defaults.
void install_wait_limits(pybind11::handle cls);

}  // namespace fxlink::trader
