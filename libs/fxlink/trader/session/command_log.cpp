#include "trader/session/command_log.h"

#include "foundation/daily_log.h"
#include "foundation/host.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

// str(obj); its type name when str fails (a client object may not print).
std::string text_of(PyObject* obj) {
    PyObject* text = PyObject_Str(obj);
    if (text != nullptr) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
        if (utf8 != nullptr) {
            std::string out(utf8, static_cast<std::size_t>(size));
            Py_DECREF(text);
            return out;
        }
        Py_DECREF(text);
    }
    PyErr_Clear();
    return std::string("<") + Py_TYPE(obj)->tp_name + ">";
}

}  // namespace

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
    std::string line = dailylog::now_text() + " -" + text + ",参数:" + text_of(message) + "\n";
    session_log(st, line);
    return line;
}

}  // namespace fxlink::trader
