#include "marketdata/md_state.h"

#include <chrono>
#include <ctime>

#include "foundation/daily_log.h"
#include "foundation/host.h"
#include "foundation/instance_state.h"
#include "foundation/shown_values.h"
#include "foundation/tables.h"
#include "records/keys.h"

namespace py = pybind11;

namespace fxlink::marketdata {

MdState& state_of(PyObject* self) {
    MdState* st = state::of<MdState>(self);
    if (st == nullptr) throw py::error_already_set();
    return *st;
}

void set_logged_in(MdState& st, bool value) {
    {
        std::lock_guard<std::mutex> guard(st.login_mutex);
        st.is_login.store(value);
    }
    if (value) st.login_cv.notify_all();
}

void wait_for_login(MdState& st) {
    while (!st.is_login.load()) {
        Py_BEGIN_ALLOW_THREADS {
            std::unique_lock<std::mutex> lock(st.login_mutex);
            st.login_cv.wait_for(lock, std::chrono::seconds(1), [&st] { return st.is_login.load(); });
        }
        Py_END_ALLOW_THREADS
    }
}

std::string short_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

std::string long_stamp() { return dailylog::now_text(); }

void log_line(MdState& st, const std::string& text, bool print) { dailylog::write(text, st.logfile.ptr(), print); }

void print_line(const std::string& text) { host().print(py::str(text)); }

namespace {

// The text form given by `convert` (PyObject_Repr or PyObject_Str), "<?>"
// when it fails; never leaves an error set.
std::string text_by(PyObject* (*convert)(PyObject*), py::handle value) {
    PyObject* r = convert(value.ptr());
    if (r == nullptr) {
        PyErr_Clear();
        return "<?>";
    }
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(r, &size);
    std::string out = utf8 ? std::string(utf8, static_cast<size_t>(size)) : std::string("<?>");
    if (!utf8) PyErr_Clear();
    Py_DECREF(r);
    return out;
}

}  // namespace

std::string repr_of(py::handle value) { return dailylog::shown_repr(value.ptr()); }

std::string str_of(py::handle value) { return text_by(PyObject_Str, value); }

std::string result_text(py::handle code) {
    py::object table = host().module.attr("error");
    return tables::error_text(table.ptr(), code.ptr());
}

std::string error_text(const py::error_already_set& e) {
    std::string name = "Error";
    if (e.type()) {
        PyObject* n = PyObject_GetAttrString(e.type().ptr(), "__name__");
        if (n != nullptr) {
            name = str_of(n);
            Py_DECREF(n);
        } else {
            PyErr_Clear();
        }
    }
    return e.value() ? name + ": " + str_of(e.value()) : name;
}

bool is_error_info(py::handle info) {
    if (!PyDict_Check(info.ptr())) return false;
    PyObject* id = PyDict_GetItemWithError(info.ptr(), keys::ErrorID);
    if (id == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    int r = PyObject_RichCompareBool(id, py::int_(0).ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string field_text(py::handle record, PyObject* key) {
    if (!PyDict_Check(record.ptr())) return "";
    PyObject* v = PyDict_GetItemWithError(record.ptr(), key);
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return "";
    }
    return str_of(v);
}

void report_callback_error(PyObject* self, const char* callback, const py::error_already_set& e) {
    const std::string text = long_stamp() + " -行情回调处理出错:" + callback + "," + error_text(e) + "\n";
    MdState* st = state::of<MdState>(self);
    if (st == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        PyErr_WriteUnraisable(self);
        return;
    }
    try {
        log_line(*st, text, false);
    } catch (py::error_already_set& failed) {
        failed.restore();
        PyErr_WriteUnraisable(self);
    }
}

}  // namespace fxlink::marketdata
