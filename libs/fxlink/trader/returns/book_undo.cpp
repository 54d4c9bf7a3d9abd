/*
 * Journals shallow copies of record dicts and the earlier values of book entries, and writes them
 * back when a rework fails. Each keep call must come before the change it covers. Only the first
 * one counts, so a repeated call cannot replace the old state with a half-changed one.
 */
#include "trader/returns/book_undo.h"

namespace py = pybind11;

namespace fxlink::trader::returns {

void BookUndo::keep_record(PyObject* record) {
    for (const Record& kept : records_)
        if (kept.record.ptr() == record) return;
    // The copy is shallow: roll_back restores which object each key held, not changes made inside
    // such an object.
    PyObject* items = PyDict_Copy(record);
    if (items == nullptr) throw py::error_already_set();
    records_.push_back({py::reinterpret_borrow<py::object>(record), py::reinterpret_steal<py::object>(items)});
}

void BookUndo::keep_entry(PyObject* book, PyObject* key) {
    for (const Entry& kept : entries_) {
        if (kept.book.ptr() != book) continue;
        const int same = PyObject_RichCompareBool(kept.key.ptr(), key, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same == 1) return;
    }
    PyObject* value = PyDict_GetItemWithError(book, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    entries_.push_back({py::reinterpret_borrow<py::object>(book), py::reinterpret_borrow<py::object>(key),
                        value != nullptr ? py::reinterpret_borrow<py::object>(value) : py::object()});
}

void BookUndo::roll_back() noexcept {
    PyObject *type, *value, *traceback;
    // A pending error is set aside because the dict calls below may raise and clear errors of
    // their own.
    PyErr_Fetch(&type, &value, &traceback);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        // An empty value means the key was absent, so undoing deletes it. If the store never
        // happened, the KeyError is cleared.
        const int rc = it->value ? PyDict_SetItem(it->book.ptr(), it->key.ptr(), it->value.ptr())
                                 : PyDict_DelItem(it->book.ptr(), it->key.ptr());
        if (rc < 0) PyErr_Clear();
    }
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        PyDict_Clear(it->record.ptr());
        if (PyDict_Update(it->record.ptr(), it->items.ptr()) < 0) PyErr_Clear();
    }
    entries_.clear();
    records_.clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace fxlink::trader::returns
