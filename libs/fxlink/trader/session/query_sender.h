// The query sender (_whilereq).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

void install_query_sender(pybind11::handle cls);

}  // namespace fxlink::trader
