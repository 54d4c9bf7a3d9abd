/*
 * Turns borrowed results of dict lookups into strong references that callers can keep. The
 * unlocked lookup serves code that already holds data_lock, and the locked one wraps it. The leg
 * scan walks one book while probing another, so it holds one lock over both.
 */
#include "trader/positions/book_reads.h"

#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/deep_copy.h"
#include "records/keys/combinations.h"
#include "records/position_detail_record.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::positions {

py::object entry_of(PyObject* book, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(book, key);
    // A null result means either an absent key or a failed hash or comparison; the pending error
    // is what tells them apart.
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

std::vector<py::object> twinned_leg_details(TraderSession& st, PyObject* combination_id, bool copies) {
    std::vector<py::object> found;
    DataLock lock(st);
    for (py::handle held : walks::dict_values(st.PositionCombineDetailDict.ptr())) {
        PyObject* detail = held.ptr();
        if (!values::equals(required(detail, keys::CombInstrumentID), py::handle(combination_id))) continue;
        const int twin = PyDict_Contains(st.PositionDetailDict.ptr(), records::leg_detail_key(detail, "4").ptr());
        if (twin < 0) throw py::error_already_set();
        if (twin == 0) continue;
        // Without copies the caller gets the book's own records and must hold data_lock itself
        // while it reads fields that have to agree.
        found.push_back(copies ? records::deep_copied(detail) : py::reinterpret_borrow<py::object>(held));
    }
    return found;
}

}  // namespace fxlink::trader::positions
