// Waiting for flow control: a request is sent only when its channel's
// enable_reqtime admits it; between refusals the caller sleeps briefly with
// the GIL released instead of spinning.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::records {

// Returns once channel.enable_reqtime(record) answers true. Needs the GIL;
// throws pybind11::error_already_set when the channel call fails.
void wait_for_flow(PyObject* channel, PyObject* record);

}  // namespace fxlink::records
