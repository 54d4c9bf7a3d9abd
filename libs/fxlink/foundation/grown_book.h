// A book (a dict of dict records) as a reader last listed it, to tell a book
// that has only grown since (its earlier records the same dicts, their
// version tags unchanged, new ones after them) from one changed otherwise:
// a reader that keeps what it derived from each record then reads only the
// records added. With the GIL.
//
// The session's own writers of a book that only grows (the trade book) tell
// a StoreJournal of each record they add: a reader given the journal and
// reading for the session's threads takes the records the writers added
// without listing the book, while the book's own version tag shows no other
// change; a record changed in place is then not looked for (a client's
// edit of a stored record is seen at the next listing, which the client's
// own calls make).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/dict_versions.h"

namespace fxlink::dicts {

class StoreJournal {
public:
    // Around a writer's store of a new key into `book`: the book's tag
    // before, then stored() after the store.
    static std::uint64_t before(PyObject* book) { return version_of(book); }
    void stored(PyObject* book, PyObject* record, std::uint64_t before) {
        // Only the latest stretch is kept: a reader further behind lists the book.
        constexpr std::size_t kKeep = 4096;
        if (book != book_) {
            entries_.clear();
            base_ = end_;
            book_ = book;
        }
        if (entries_.size() >= 2 * kKeep) {
            const std::size_t dropped = entries_.size() - kKeep;
            entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(dropped));
            base_ += dropped;
        }
        entries_.push_back({record, before, version_of(book)});
        ++end_;
    }

    // How many stores it was told of, ever: a reader's place in it.
    std::uint64_t end() const { return end_; }

    // The records stored from place `from` on, when the book (at tag
    // `seen` then) changed by nothing else since: each store made on the
    // tag the one before left, the last one's tag the book's now. Borrowed:
    // the book holds them while its tag shows no removal.
    bool since(PyObject* book, std::uint64_t from, std::uint64_t seen, std::vector<PyObject*>& added) const {
        const std::uint64_t now = version_of(book);
        if (now == 0 || seen == 0) return false;
        if (from == end_) return now == seen;
        if (book != book_ || from < base_ || from > end_) return false;
        std::uint64_t at = seen;
        for (std::size_t i = static_cast<std::size_t>(from - base_); i < entries_.size(); ++i) {
            if (entries_[i].before != at) return false;
            at = entries_[i].after;
        }
        if (at != now) return false;
        for (std::size_t i = static_cast<std::size_t>(from - base_); i < entries_.size(); ++i)
            added.push_back(entries_[i].record);
        return true;
    }

private:
    struct Entry {
        PyObject* record;  // compared through the tags first, then read
        std::uint64_t before, after;
    };
    const void* book_ = nullptr;  // compared, never read
    std::deque<Entry> entries_;
    std::uint64_t base_ = 0, end_ = 0;  // places of the first entry kept and after the last
};

class GrownBook {
public:
    // Lists `book` into `now` (borrowed) and returns how many of its records,
    // from the first, are those listed last time: all of those when the book
    // only grew since, else 0 with the listing forgotten (the caller reads
    // every record again). `book` must be a dict.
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
        book_version_ = version_of(book);
        return same;
    }

    // The records added since the last call into `added` (borrowed), and
    // how many the last call had listed (kept() of them). With a journal that
    // vouches for the book's changes since, the records the writers stored
    // are taken without a look at the book (a reader of the session's
    // threads); otherwise the book is listed as kept() does.
    std::size_t grown(PyObject* book, std::vector<PyObject*>& added, const StoreJournal* journal = nullptr) {
        added.clear();
        const std::uint64_t told = journal != nullptr ? journal->end() : 0;
        if (journal != nullptr && book_ == book && journal->since(book, journal_at_, book_version_, added)) {
            book_version_ = version_of(book);
            journal_at_ = told;
            return records_.size();
        }
        std::vector<PyObject*> now;
        const std::size_t same = kept(book, now);
        added.assign(now.begin() + static_cast<std::ptrdiff_t>(same), now.end());
        journal_at_ = told;
        return same;
    }

    // The records kept, in book order (borrowed: valid while the book holds them).
    const std::vector<PyObject*>& records() const { return records_; }

    // A record read after the kept ones, in book order.
    void add(PyObject* record) {
        records_.push_back(record);
        versions_.push_back(version_of(record));
    }

    void clear() {
        book_ = nullptr;
        book_version_ = 0;
        records_.clear();
        versions_.clear();
    }

private:
    const void* book_ = nullptr;  // compared, never read
    std::uint64_t book_version_ = 0;
    std::uint64_t journal_at_ = 0;  // the journal's place at the last call
    std::vector<PyObject*> records_;
    std::vector<std::uint64_t> versions_;  // their version tags when read
};

}  // namespace fxlink::dicts
