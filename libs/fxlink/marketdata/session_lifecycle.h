// MdApi construction and lifecycle: __init__, the API wrappers, Release, the
// connect watchdog and the exception thread (the retry limits are
// login_retry.h's).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::marketdata {

extern const methods::Table session_lifecycle_methods;

}  // namespace fxlink::marketdata
