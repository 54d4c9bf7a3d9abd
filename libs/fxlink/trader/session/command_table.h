// The command tables of the live session's two command channels: which
// session method a command names and which keys of the message become its
// arguments (the dispatch itself: foundation/command_dispatch.h).
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "foundation/command_dispatch.h"

namespace fxlink::trader {

// The rows of the Reqqueue table and of the Orderqueue table, in their order.
const std::vector<commands::CommandRow>& request_rows();
const std::vector<commands::CommandRow>& order_rows();

// Interns the tables' texts (at class build, GIL held).
void install_command_table(pybind11::handle cls);

}  // namespace fxlink::trader
