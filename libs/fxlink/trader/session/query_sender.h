// The query sender (_whilereq), with its waits as class attributes:
// _answer_wait (120 s) for each answer, _retry_pause (1 s) and _retry_limit
// (5) for the retries of the login chain's steps.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader {

// The worker body.
extern const methods::Table query_sender_methods;

// The class attributes of its waits.
void install_query_sender_attributes(pybind11::handle cls);

}  // namespace fxlink::trader
