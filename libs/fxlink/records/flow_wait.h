// Waiting for flow control: a request is sent only when its channel's
// enable_reqtime admits it; between refusals the caller sleeps briefly with
// the GIL released instead of spinning, a little longer after each refusal
// (1 ms to 5 ms).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace fxlink::records {

// Returns once channel.enable_reqtime(record) answers true, or once `*stop`
// is true (a session that ends, whose released API then refuses the send).
// Needs the GIL; throws pybind11::error_already_set when the channel call
// fails.
void wait_for_flow(PyObject* channel, PyObject* record, const std::atomic<bool>* stop = nullptr);

}  // namespace fxlink::records
