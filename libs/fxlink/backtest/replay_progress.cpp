#include "backtest/replay_progress.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include "foundation/owned.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// repr(value): the shortest text that reads back as the same double.
std::string progress_float_text(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw py::error_already_set();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

// round(value, 4): the correctly rounded 4-place decimal read back, as
// Python's float rounding makes it.
double progress_round4(double value) {
    char* text = PyOS_double_to_string(value, 'f', 4, 0, nullptr);
    if (text == nullptr) throw py::error_already_set();
    const double rounded = PyOS_string_to_double(text, nullptr, nullptr);
    PyMem_Free(text);
    if (rounded == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return rounded;
}

PyObject* progress_write_name() {
    static PyObject* const name = PyUnicode_InternFromString("write");
    return name;
}

PyObject* progress_flush_name() {
    static PyObject* const name = PyUnicode_InternFromString("flush");
    return name;
}

// sys.stdout.write(text); sys.stdout.flush(), as print does: nothing when
// sys.stdout is None, an error when it is gone.
void progress_write_out(const std::string& text) {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (out == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        throw py::error_already_set();
    }
    if (out == Py_None) return;
    Owned keep = Owned::borrow(out);  // a write may replace sys.stdout
    Owned piece = Owned::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    Owned written = Owned::steal(PyObject_CallMethodOneArg(keep.get(), progress_write_name(), piece.get()));
    Owned flushed = Owned::steal(PyObject_CallMethodNoArgs(keep.get(), progress_flush_name()));
}

}  // namespace

std::string progress_text(long step, long total) {
    double share = 0.0;
    if (total != 0) share = progress_round4(static_cast<double>(step) / static_cast<double>(total)) * 100;
    return "\r回测行情发送进度:" + progress_float_text(share) + "%";
}

void print_progress(long step, long total) { progress_write_out(progress_text(step, total)); }

void print_replay_end(long long count, double minutes) {
    progress_write_out("回测行情发送完毕,数据总量:" + std::to_string(count) + ",用时:" + progress_float_text(minutes) +
                       "分钟\n");
}

}  // namespace fxlink::backtest
