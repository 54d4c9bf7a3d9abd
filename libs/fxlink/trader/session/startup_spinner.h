// The start-up spinner: while the session initialises, the query sender
// prints "\r初始化中-" and six turning characters after each ResponseAck.
#pragma once

#include "trader/session/pipeline_state.h"

namespace fxlink::trader {

// When the session is neither logged in nor disconnected and the spinner is
// not False: turns the spinner one step ("|", "/", "—", "\") and prints the
// spinner line, without a line break, flushed. Raises
// pybind11::error_already_set when the print fails.
void turn_spinner(PipelineState& st);

}  // namespace fxlink::trader
