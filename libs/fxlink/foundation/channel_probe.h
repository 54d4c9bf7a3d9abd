// The live item count of a platform channel, read without the GIL, for
// workers that poll channels for emptiness: they sleep and test the count
// with the GIL released, and take the GIL for their real test only when the
// count allows it to succeed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace fxlink::channels {

// The count of `channel`, valid while a reference to the channel is held;
// nullptr when the channel package offers no probe or the channel's `empty`
// is not the native one (the caller then tests with the GIL each time).
// Call with the GIL held.
const std::atomic<Py_ssize_t>* live_size(PyObject* channel);

}  // namespace fxlink::channels
