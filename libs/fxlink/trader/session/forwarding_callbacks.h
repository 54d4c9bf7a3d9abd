// The forwarding callbacks: each hands its arguments to the callback adapter.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader {

// The 29 callbacks.
extern const methods::Table forwarding_callback_methods;

// Interns the callbacks' operation texts and finds their routes: before the
// first callback can come.
void install_forwarding_callback_texts(pybind11::handle cls);

}  // namespace fxlink::trader
