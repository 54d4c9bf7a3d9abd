/*
 * Turns the pending Python error of a callback into one daily log line, clearing the error before
 * the line is written; without a pending error it does nothing.
 */
#include "trader/session/callback_failure.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/daily_log.h"
#include "foundation/error_boundary.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader {

void log_callback_failure(PyObject* self, const char* callback) {
    if (!PyErr_Occurred()) return;
    const std::string message =
        stamps::long_form() + " -回调" + callback + "执行出错,数据丢失,错误信息:" + boundary::take_error_text() + "\n";

    py::object logfile = py::none();
    if (TraderSession* st = session_of(self); st != nullptr && st->log_dir) logfile = st->log_dir;
    // A failed session_of may have set a new error; the line is then written with None as its log
    // directory.
    PyErr_Clear();
    dailylog::session_write(message, logfile.ptr(), true);
}

}  // namespace fxlink::trader
