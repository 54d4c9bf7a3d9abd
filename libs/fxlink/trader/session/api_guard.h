// The trading session's calls into its CTP trader API object, through the
// session's API guard (foundation/api_guard.h): after the release nothing
// calls into it again.
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// method(*args) for a bound method (or attribute) of CTradeApi; an empty
// object, without any call, once the API has been released. Raises
// pybind11::error_already_set with what the call raised.
pybind11::object call_api(TraderSession& st, const pybind11::handle& method, const pybind11::tuple& args);

// CTradeApi.<name>(*args), guarded the same way.
pybind11::object call_api(TraderSession& st, const char* name, const pybind11::tuple& args = pybind11::tuple());

// Releases the API once: true when this call released it, false when it was
// released already. Raises pybind11::error_already_set when Release itself
// fails (the API counts as released all the same).
bool release_api(TraderSession& st);

// True once the API has been released.
bool api_released(TraderSession& st);

}  // namespace fxlink::trader
