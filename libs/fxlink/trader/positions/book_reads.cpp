#include "trader/positions/book_reads.h"

#include <string>

#include "foundation/values.h"
#include "records/keys.h"
#include "trader/session/request_fields.h"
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

py::str leg_key(PyObject* leg_detail) {
    std::string key;
    for (PyObject* field : {keys::InstrumentID, keys::OpenDate, keys::Direction, keys::TradeID})
        key += values::text_of(required(leg_detail, field));
    key += "4";
    return py::str(key);
}

}  // namespace fxlink::trader::positions
