#include "trader/responses/book_records.h"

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

py::str joined_fields(PyObject* record, std::initializer_list<PyObject*> keys, const char* separator) {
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
