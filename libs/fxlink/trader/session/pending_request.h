// The PendingRequest the request builder queues for a sender: (bound CTP
// request method, filled structure, operation text, RequestRecord).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::trader {

struct PendingRequest {
    pybind11::object method, structure, operation, record;
};

// The four parts of a queued item; TypeError when it is no PendingRequest.
PendingRequest unpack_pending(PyObject* item);

}  // namespace fxlink::trader
