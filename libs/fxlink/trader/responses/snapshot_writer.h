// The snapshot writer (_save_data).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::responses {

void install_snapshot_writer(pybind11::handle cls);

}  // namespace fxlink::trader::responses
