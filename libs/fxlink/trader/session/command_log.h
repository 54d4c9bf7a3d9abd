// Log lines of the command threads: each names what went wrong and shows the
// client's message as Python prints it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// Writes "{date-time} -{text},参数:{str(message)}\n" to the session's daily
// log (printed too) and returns that line. Raises
// pybind11::error_already_set when the log cannot be written.
std::string log_command(TraderSession& st, const std::string& text, PyObject* message);

}  // namespace fxlink::trader
