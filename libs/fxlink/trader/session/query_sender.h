// The query sender (_whilereq), and its wait for each answer, the class
// attribute _answer_wait (120 s by default).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

void install_query_sender(pybind11::handle cls);

}  // namespace fxlink::trader
