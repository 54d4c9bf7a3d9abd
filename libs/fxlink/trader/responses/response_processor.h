// The response processor (_checkrsp).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::responses {

void install_response_processor(pybind11::handle cls);

}  // namespace fxlink::trader::responses
