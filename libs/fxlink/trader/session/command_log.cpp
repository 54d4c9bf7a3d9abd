#include "trader/session/command_log.h"

#include "foundation/daily_log.h"
#include "foundation/host.h"
#include "foundation/shown_values.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {

std::string error_text(const py::error_already_set& error) {
    try {
        py::list lines = host().traceback.attr("format_exception_only")(error.type(), error.value());
        std::string text = py::str("").attr("join")(lines).cast<std::string>();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return error.type() ? std::string(reinterpret_cast<PyTypeObject*>(error.type().ptr())->tp_name) : "error";
    }
}

std::string log_command(TraderSession& st, const std::string& text, PyObject* message) {
    std::string line = dailylog::now_text() + " -" + text + ",参数:" + dailylog::shown(message) + "\n";
    session_log(st, line);
    return line;
}

}  // namespace fxlink::trader
