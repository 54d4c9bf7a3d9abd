/*
 * Calls a channel's put method by name and drops its result, keeping only success or failure.
 */
#include "trader/session/channel_calls.h"

#include "records/keys.h"

namespace fxlink::trader {

int channel_put(PyObject* channel, PyObject* item) {
    PyObject* result = PyObject_CallMethodOneArg(channel, keys::put, item);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

}  // namespace fxlink::trader
