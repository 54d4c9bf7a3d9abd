// Calls into the session's CTP API object. Once the session has released it,
// no call reaches it: each call checks the released flag under the API lock
// and holds that lock while it runs, so Release waits for a call under way.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "marketdata/md_state.h"

namespace fxlink::marketdata {

// callable(*args) unless the API is released; then it logs a line naming
// `what` and returns a null object. Errors of the call propagate.
pybind11::object call_api(MdState& st, pybind11::handle callable, pybind11::tuple args, const std::string& what);

// The same for a method of the API object.
pybind11::object call_api_method(MdState& st, const char* method, pybind11::tuple args, const std::string& what);

// Marks the API released once no call is under way; true the first time
// (the caller then releases the API object itself, outside the lock).
bool mark_released(MdState& st);

}  // namespace fxlink::marketdata
