// A book (a dict of dict records) as a reader last listed it, to tell a book
// that has only grown since (its earlier records the same dicts, their
// version tags unchanged, new ones after them) from one changed otherwise:
// a reader that keeps what it derived from each record then reads only the
// records added. With the GIL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "foundation/dict_versions.h"

namespace fxlink::dicts {

class GrownBook {
public:
    // Lists `book` into `now` (borrowed) and returns how many of its records,
    // from the first, are those listed last time: all of those when the book
    // only grew, else 0 with the listing forgotten (the caller reads every
    // record again). `book` must be a dict.
    std::size_t kept(PyObject* book, std::vector<PyObject*>& now) {
        now.clear();
        now.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(book)));
        PyObject *key, *record;
        Py_ssize_t pos = 0;
        while (PyDict_Next(book, &pos, &key, &record)) now.push_back(record);
        std::size_t same = 0;
        if (book_ == book && now.size() >= records_.size()) {
            while (same < records_.size() && now[same] == records_[same] && versions_[same] != 0 &&
                   version_of(now[same]) == versions_[same])
                ++same;
        }
        if (book_ != book || same < records_.size()) {
            clear();
            same = 0;
        }
        book_ = book;
        return same;
    }

    // A record read after the kept ones, in book order.
    void add(PyObject* record) {
        records_.push_back(record);
        versions_.push_back(version_of(record));
    }

    void clear() {
        book_ = nullptr;
        records_.clear();
        versions_.clear();
    }

private:
    const void* book_ = nullptr;           // compared, never read
    std::vector<const void*> records_;     // compared, never read
    std::vector<std::uint64_t> versions_;  // their version tags when read
};

}  // namespace fxlink::dicts
