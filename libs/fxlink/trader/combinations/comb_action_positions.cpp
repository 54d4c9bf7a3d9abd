/*
 * Collects the position records whose ids are absent from the instrument table and returns them as
 * a new dict. The walk runs under one hold of data_lock, so the table, the book and the copies
 * show the same state. Each record is deep-copied, which lets the caller change the result without
 * touching the book.
 */
#include "trader/combinations/comb_action_positions.h"

#include "records/deep_copy.h"
#include "trader/session/session_log.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader::combinations {
namespace {

py::dict comb_action_positions(TraderSession& st) {
    py::dict out;
    DataLock lock(st);
    PyObject* instruments = st.ProductPropertyDict.ptr();
    // The book's entries as they stand: a deep copy may run Python code.
    PyObject* items = PyDict_Items(st.Position.ptr());
    if (items == nullptr) throw py::error_already_set();
    py::list entries = py::reinterpret_steal<py::list>(items);
    for (py::handle entry : entries) {
        PyObject* id = PyTuple_GET_ITEM(entry.ptr(), 0);
        PyObject* record = PyTuple_GET_ITEM(entry.ptr(), 1);
        const int listed = PyDict_Contains(instruments, id);
        if (listed < 0) throw py::error_already_set();
        if (listed) continue;
        // A null result means that a Python error is set. Throwing it drops the partly filled dict
        // and releases the lock, so the caller gets a full answer or an exception.
        py::object copy = py::reinterpret_steal<py::object>(records::deep_copy(record));
        if (!copy) throw py::error_already_set();
        if (PyDict_SetItem(out.ptr(), id, copy.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

}  // namespace

namespace {

PyObject* comb_action_positions_of(TraderSession& st, methods::Args) {
    return py::object(comb_action_positions(st)).release().ptr();
}

constexpr methods::Row kCombActionPositionRows[] = {
    {"get_comb_action_pos",
     methods::method<comb_action_positions_of>,
     {},
     "get_comb_action_pos(): copies of the position records filed under ids the instrument table does not "
     "list (combination ids of accepted combination actions)."},
};

}  // namespace

extern const methods::Table comb_action_position_methods{kCombActionPositionRows};

}  // namespace fxlink::trader::combinations
