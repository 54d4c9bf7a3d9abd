// The start-up spinner: while the session initialises, the query sender
// prints "\r初始化中-" and six turning characters after each ResponseAck.
#pragma once

#include <string>

#include "trader/session/pipeline_state.h"

namespace fxlink::trader {

// When the session is neither logged in nor disconnected and the spinner is
// not False: turns the spinner one step ("|", "/", "—", "\") and adds the
// spinner line to `shown`, which the caller prints.
void turn_spinner(PipelineState& st, std::string& shown);

// Prints the spinner lines gathered in `shown`, without a line break,
// flushed, and empties it. Raises pybind11::error_already_set when the
// print fails.
void show_spinner(std::string& shown);

}  // namespace fxlink::trader
