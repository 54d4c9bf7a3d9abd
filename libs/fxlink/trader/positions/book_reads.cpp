#include "trader/positions/book_reads.h"

#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::positions {

py::object entry_of(PyObject* book, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(book, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

py::object locked_entry(TraderSession& st, const py::object& book, PyObject* key) {
    DataLock lock(st);
    return entry_of(book.ptr(), key);
}

bool locked_contains(TraderSession& st, const py::object& book, PyObject* key) {
    DataLock lock(st);
    const int found = PyDict_Contains(book.ptr(), key);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

}  // namespace fxlink::trader::positions
