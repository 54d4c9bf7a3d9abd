// The PendingRequest the request builder queues for a sender: (bound CTP
// request method, filled structure, operation text, RequestRecord), and small
// value helpers both senders use.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::trader {

struct PendingRequest {
    pybind11::object method, structure, operation, record;
};

// The four parts of a queued item; TypeError when it is no PendingRequest.
PendingRequest unpack_pending(PyObject* item);

// str(value) as UTF-8.
std::string text_of(const pybind11::handle& value);

// a == b by Python's comparison.
bool equals(PyObject* a, PyObject* b);

}  // namespace fxlink::trader
