// MdApi construction and lifecycle: __init__, the API wrappers, Release, the
// connect watchdog and the exception thread.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::marketdata {

void install_session_lifecycle(pybind11::handle cls);

}  // namespace fxlink::marketdata
