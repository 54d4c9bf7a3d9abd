// The StopSentinel: the text "exception", on which a worker of a session
// ends when it takes it from its input channel.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink {

// Borrowed, interned "exception".
PyObject* stop_sentinel();

// True when `item` equals the text "exception". Never sets an error.
bool is_stop_sentinel(PyObject* item);

}  // namespace fxlink
