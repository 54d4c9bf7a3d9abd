// An undo journal for a rework of the books under data_lock: before a change
// the caller names what it is about to change (a record's items, a book's
// entry under a key), and a rework that fails half-way is undone, so other
// threads never see it half done. The records keep their identity (clients
// may hold them live); only their items are put back.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace fxlink::trader::returns {

class BookUndo {
public:
    // Remembers the record's items, the first time it is named.
    void keep_record(PyObject* record);
    // Remembers book[key] (or that the book lacks the key), the first time.
    void keep_entry(PyObject* book, PyObject* key);
    // Puts everything remembered back, newest first, keeping any pending
    // Python error. Call with the GIL held.
    void roll_back() noexcept;

private:
    struct Record {
        pybind11::object record, items;
    };
    struct Entry {
        pybind11::object book, key, value;  // value: empty when the key was absent
    };
    std::vector<Record> records_;
    std::vector<Entry> entries_;
};

}  // namespace fxlink::trader::returns
