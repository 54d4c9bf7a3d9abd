#include "trader/responses/book_records.h"

#include <string>

#include "foundation/time_stamps.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {

bool carries_record(const Answer& answer) {
    PyObject* rsp = answer.rsp;
    if (rsp == nullptr || rsp == Py_None) return false;
    if (PyDict_Check(rsp)) return PyDict_GET_SIZE(rsp) > 0;
    int truth = PyObject_IsTrue(rsp);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

PyObject* store_or_merge(PyObject* book, PyObject* key, PyObject* record) {
    PyObject* stored = PyDict_GetItemWithError(book, key);
    if (stored == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PyDict_SetItem(book, key, record) < 0) throw py::error_already_set();
        return record;
    }
    if (stored != record && PyDict_Update(stored, record) < 0) throw py::error_already_set();
    return stored;
}

PyObject* field(PyObject* record, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(record, key);
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        throw py::error_already_set();
    }
    return value;
}

PyObject* field_or_null(PyObject* record, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(record, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

namespace {

// Appends the text that str() gives `value` to `out`, for the values keys are
// mostly made of (an ASCII text, an int that fits 64 bits); false, with
// `out` as it may then be, for any other.
bool append_plain_text(PyObject* value, std::string& out) {
    if (PyUnicode_CheckExact(value)) {
        if (PyUnicode_READY(value) < 0) {
            PyErr_Clear();
            return false;
        }
        if (!PyUnicode_IS_ASCII(value)) return false;
        out.append(static_cast<const char*>(PyUnicode_DATA(value)),
                   static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
        return true;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out += std::to_string(n);
        return true;
    }
    return false;
}

}  // namespace

py::str joined_fields(PyObject* record, std::initializer_list<PyObject*> keys, const char* separator) {
    // A key is made for every answer and return: its text is put together
    // directly when every part is a plain value, as str() and join give it.
    std::string text;
    bool plain = true;
    bool first = true;
    for (PyObject* k : keys) {
        if (!first) text += separator;
        first = false;
        if (!append_plain_text(field(record, k), text)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        PyObject* joined = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (joined == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(joined);
    }
    py::list parts;
    for (PyObject* k : keys) parts.append(py::str(py::reinterpret_borrow<py::object>(field(record, k))));
    return py::str(separator).attr("join")(parts);
}

void log_line(TraderSession& st, const std::string& text, bool print) {
    session_log(st, stamps::long_form() + text, print);
}

void log_line(PipelineState& st, const std::string& text, bool print) {
    session_log(st, stamps::long_form() + text, print);
}

}  // namespace fxlink::trader::responses
