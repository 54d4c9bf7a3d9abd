/*
 * Formats one log line from a text and a client's message, writes it through the session log and
 * returns it for the caller's further use.
 */
#include "trader/session/command_log.h"

#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

}  // namespace

std::string log_command(TraderSession& st, const std::string& text, PyObject* message) {
    std::string line = stamps::long_form() + " -" + text + ",参数:" + values::text_of(message) + "\n";
    session_log(st, line);
    return line;
}

}  // namespace fxlink::trader
