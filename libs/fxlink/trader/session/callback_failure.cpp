#include "trader/session/callback_failure.h"

#include <pybind11/pybind11.h>
#include <string>

#include "foundation/daily_log.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

// "Type: message" of the error, as the last line of a traceback shows it.
std::string error_text(PyObject* type, PyObject* value) {
    try {
        py::list lines = host().traceback.attr("format_exception_only")(py::handle(type), py::handle(value));
        std::string text = py::str("").attr("join")(lines).cast<std::string>();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return Py_TYPE(value)->tp_name;
    }
}

}  // namespace

void log_callback_failure(PyObject* self, const char* callback) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &traceback);
    const std::string message = stamps::long_form() + " -回调" + callback +
                                "执行出错,数据丢失,错误信息:" + error_text(type, value ? value : Py_None) + "\n";
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);

    py::object logfile = py::none();
    if (TraderSession* st = session_of(self); st != nullptr && st->logfile) logfile = st->logfile;
    PyErr_Clear();
    try {
        dailylog::write(message, logfile.ptr(), true);
    } catch (py::error_already_set&) {
        PyErr_Clear();
        PySys_WriteStderr("%s", message.substr(0, 900).c_str());
    }
}

}  // namespace fxlink::trader
