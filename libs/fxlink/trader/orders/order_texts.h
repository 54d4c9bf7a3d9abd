// The texts of order placement and cancellation: the head of most refusals,
// values and requests in their printed form, and the one way each text is
// logged (under data_lock) and handed back as the operation's result.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "trader/session/session_state.h"

namespace fxlink::trader::orders {

// "{now} -报单".
std::string order_head();

// str(value), a value of more than a few thousand characters cut
// (dailylog::shown).
std::string printed(PyObject* value);
inline std::string printed(const pybind11::handle& value) { return printed(value.ptr()); }

// The printed request: `_signal_quote` is removed from it first, as every
// text that prints an order request needs. Raises pybind11::error_already_set.
std::string printed_request(PyObject* request);

// Writes `text` to the daily log (printed too when `print`) and returns it
// as a str: a refusal, which is the operation's result.
pybind11::object refusal(TraderSession& st, const std::string& text, bool print = true);

// "Type: message" of the exception in flight, when it is a Python Exception
// (any other error, and a BaseException that is no Exception, goes on
// unwinding). Call only inside a catch block.
std::string client_error_text();

}  // namespace fxlink::trader::orders
