// What MdApi consists of: the one install function of the class.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::marketdata {

// Installs every member of MdApi, area by area (md_class.cpp).
void install_md_api(pybind11::handle cls);

}  // namespace fxlink::marketdata
