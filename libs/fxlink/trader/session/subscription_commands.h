// Subscription commands of the command channel: "Subscribe" is forwarded to
// the market-data session as it came, "UnSubscribe" only for instruments
// with a live quote and no position record. Neither is answered.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// Handles `message` (a dict) when it holds "Subscribe" or "UnSubscribe" and
// returns true; returns false for any other message. A command whose ids
// cannot be used (an id that is no dict key) is logged and dropped. Raises
// pybind11::error_already_set when a channel put or the log fails.
bool handle_subscription(TraderSession& st, PyObject* message);

}  // namespace fxlink::trader
