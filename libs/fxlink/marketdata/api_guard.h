// The market-data session's calls into its CTP API object, through the
// session's API guard (foundation/api_guard.h): once the API is released no
// call reaches it, and each call refused for that is logged.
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

}  // namespace fxlink::marketdata
