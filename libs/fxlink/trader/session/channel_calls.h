// Calls on the platform's channels (ThreadChan) made from C++.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::trader {

// channel.put(item): 0, or -1 with a Python error set.
int channel_put(PyObject* channel, PyObject* item);

}  // namespace fxlink::trader
