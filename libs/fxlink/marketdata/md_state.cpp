/*
 * Helpers shared by the session's methods and callbacks: they find the state behind a Python
 * object, write log lines, and turn result codes and record fields into text. Most let a Python
 * error travel up as an exception; report_callback_error is where such an error ends, in the log
 * or as an unraisable one.
 */
#include "marketdata/md_state.h"

#include <ctime>

#include "foundation/daily_log.h"
#include "foundation/error_boundary.h"
#include "foundation/host.h"
#include "foundation/instance_state.h"
#include "foundation/tables.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"

namespace py = pybind11;

namespace fxlink::marketdata {

MdState& state_of(PyObject* self) {
    MdState* st = state::of<MdState>(self);
    if (st == nullptr) throw py::error_already_set();
    return *st;
}

void log_line(MdState& st, const std::string& text, bool print) {
    dailylog::session_write(text, st.log_dir.ptr(), print);
}

void print_line(const std::string& text) { host().print(py::str(text)); }

std::string result_text(py::handle code) {
    py::object table = host().module.attr("error");
    return tables::error_text(table.ptr(), code.ptr());
}

std::string field_text(py::handle record, PyObject* key) {
    if (!PyDict_Check(record.ptr())) return "";
    PyObject* v = PyDict_GetItemWithError(record.ptr(), key);
    if (v == nullptr) {
        // A null result means either a missing key or a failed lookup; just the pending error
        // tells them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        return "";
    }
    return values::text_of(v);
}

void report_callback_error(PyObject* self, const char* callback) {
    if (!PyErr_Occurred()) return;
    // The error is taken before the state is looked up, so the lookup does not run with an
    // exception pending.
    const std::string text =
        stamps::long_form() + " -行情回调处理出错:" + callback + "," + boundary::take_error_text() + "\n";
    MdState* st = state::of<MdState>(self);
    if (st == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        PyErr_WriteUnraisable(self);
        return;
    }
    if (!boundary::run([&] { log_line(*st, text, false); })) PyErr_WriteUnraisable(self);
}

}  // namespace fxlink::marketdata
