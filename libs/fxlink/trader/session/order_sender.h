// The order sender (_whilereq_order).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

void install_order_sender(pybind11::handle cls);

}  // namespace fxlink::trader
