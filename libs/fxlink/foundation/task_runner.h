// AsyncTaskRunner: an asyncio event loop on a daemon worker thread of its own,
// with a thread pool for blocking calls, offered to clients.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::taskrunner {

// Builds the class (no base, no documentation text).
pybind11::object make_class();

}  // namespace fxlink::taskrunner
