// Walks over a book (a dict of records, a list of them, or a listing of a
// dict's records) that hold what they walk. Reading a record can run Python
// code: a field's __eq__ or __hash__, or the __del__ of a value let go. That
// code may edit the very book being walked or free the record being read. A
// walk through these helpers holds the container for the whole walk and the
// key and record of a step for that step; each step's references are let go
// before the next step is taken, so that a __del__ they run sees the book
// before the walk reads on.
//
// What a walk sees when the book changes meanwhile:
// - dict_items / dict_values walk the dict as it stands at each step, as
//   PyDict_Next does: an item taken out ahead is not met, one added ahead may
//   be; changed() tells whether the dict's version tag moved since.
// - list_items walks a list as Python's own iterator does: its length is
//   read again at every step.
// - listing_items walks records listed (borrowed) from a book while the
//   book's version tag stays the one the walk began at; at the first change
//   it stops and changed() says so: the listing no longer vouches for its
//   records, and the caller reads the book as it then stands.
// - snapshot(), snapshot_of_values() and snapshot_of_list() hold every
//   record of a listing, a dict or a list at once: a walk over them goes on
//   over those records whatever the book does.
//
// The handles a step yields are valid for that step; a caller that keeps a
// record past it takes its own reference (pybind11::reinterpret_borrow).
//
// Walks left without these, and why:
// - they run no Python code: they test types and read, hash or copy only
//   keys and values of exact types (texts, ints, floats, None), or list a
//   book's records into a vector before anything is read (the deep copy's
//   flat tests, the collector's untracking, the snapshot rows' cells and
//   listings, the grown-book and detail-index listings, the order
//   statistics' priming, the market-data session's id lists and quote
//   fields, the combination legs' own index);
// - they walk a container the code built and hands to no one, which holds
//   its items: a list of a book's values or items taken first (the backtest's
//   account, margin, day-roll and fill sums, the combination rules, the
//   frozen margins, the account after fills, the CSV frames, a close's
//   commission pool), or the backtest quote source's own two maps;
// - the start-up float profit walks the book's values() through Python's
//   own iterator, which holds each value and raises when the book's size
//   changes meanwhile.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include "foundation/dict_versions.h"

namespace fxlink::walks {

// One step of a dict walk: the key and value held for the step.
struct Item {
    pybind11::handle key;
    pybind11::handle value;
};

// The items (WithKeys) or values of a dict, each held for its step.
template <bool WithKeys>
class DictWalk {
public:
    explicit DictWalk(pybind11::handle dict)
        : dict_(pybind11::reinterpret_borrow<pybind11::object>(dict)), version_(dicts::version_of(dict.ptr())) {}

    class iterator {
    public:
        using Step = std::conditional_t<WithKeys, Item, pybind11::handle>;
        iterator() = default;  // the end
        explicit iterator(PyObject* dict) : dict_(dict) { advance(); }

        Step operator*() const {
            if constexpr (WithKeys)
                return Item{key_, value_};
            else
                return value_;
        }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator!=(const iterator& other) const { return dict_ != other.dict_; }
        bool operator==(const iterator& other) const { return dict_ == other.dict_; }

    private:
        void advance() {
            // The last step's references go first: their __del__ may edit the dict.
            value_ = pybind11::object();
            if constexpr (WithKeys) key_ = pybind11::object();
            PyObject *key, *value;
            if (!PyDict_Next(dict_, &pos_, &key, &value)) {
                dict_ = nullptr;
                return;
            }
            value_ = pybind11::reinterpret_borrow<pybind11::object>(value);
            if constexpr (WithKeys) key_ = pybind11::reinterpret_borrow<pybind11::object>(key);
        }

        PyObject* dict_ = nullptr;  // held by the walk
        Py_ssize_t pos_ = 0;
        pybind11::object key_, value_;
    };

    iterator begin() const { return iterator(dict_.ptr()); }
    iterator end() const { return iterator(); }

    // Whether the dict changed since the walk began (an unknown tag counts
    // as a change).
    bool changed() const { return version_ == 0 || dicts::version_of(dict_.ptr()) != version_; }

private:
    pybind11::object dict_;
    std::uint64_t version_;
};

// Each key and value of `dict`; a dict walk over anything else meets nothing.
inline DictWalk<true> dict_items(pybind11::handle dict) { return DictWalk<true>(dict); }
// Each value of `dict`.
inline DictWalk<false> dict_values(pybind11::handle dict) { return DictWalk<false>(dict); }

// The items of a list, each held for its step; the length is read at each step.
class ListWalk {
public:
    explicit ListWalk(pybind11::handle list) : list_(pybind11::reinterpret_borrow<pybind11::object>(list)) {}

    class iterator {
    public:
        iterator() = default;
        explicit iterator(PyObject* list) : list_(list) { advance(); }
        pybind11::handle operator*() const { return item_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator!=(const iterator& other) const { return list_ != other.list_; }

    private:
        void advance() {
            item_ = pybind11::object();
            if (list_ == nullptr || at_ >= PyList_GET_SIZE(list_)) {
                list_ = nullptr;
                return;
            }
            item_ = pybind11::reinterpret_borrow<pybind11::object>(PyList_GET_ITEM(list_, at_));
            ++at_;
        }

        PyObject* list_ = nullptr;  // held by the walk
        Py_ssize_t at_ = 0;
        pybind11::object item_;
    };

    iterator begin() const { return iterator(PyList_Check(list_.ptr()) ? list_.ptr() : nullptr); }
    iterator end() const { return iterator(); }

private:
    pybind11::object list_;
};

// Each item of `list` (a walk over anything but a list meets nothing).
inline ListWalk list_items(pybind11::handle list) { return ListWalk(list); }

// Records listed (borrowed) from `book`, walked while the book's version tag
// stays the one it has now.
class ListingWalk {
public:
    ListingWalk(pybind11::handle book, const std::vector<PyObject*>& listed)
        : book_(pybind11::reinterpret_borrow<pybind11::object>(book)),
          listed_(&listed),
          version_(dicts::version_of(book.ptr())) {}

    class iterator {
    public:
        iterator() = default;
        explicit iterator(const ListingWalk* walk) : walk_(walk) { advance(); }
        pybind11::handle operator*() const { return item_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator!=(const iterator& other) const { return walk_ != other.walk_; }

    private:
        void advance() {
            item_ = pybind11::object();
            if (at_ >= walk_->listed_->size() || walk_->changed()) {
                walk_ = nullptr;
                return;
            }
            item_ = pybind11::reinterpret_borrow<pybind11::object>((*walk_->listed_)[at_]);
            ++at_;
        }

        const ListingWalk* walk_ = nullptr;
        std::size_t at_ = 0;
        pybind11::object item_;
    };

    iterator begin() const { return iterator(this); }
    iterator end() const { return iterator(); }

    // Whether the book changed since the walk began (an unknown tag counts as
    // a change): the listing's records past that point were not walked.
    bool changed() const { return version_ == 0 || dicts::version_of(book_.ptr()) != version_; }

private:
    pybind11::object book_;
    const std::vector<PyObject*>* listed_;
    std::uint64_t version_;
};

inline ListingWalk listing_items(pybind11::handle book, const std::vector<PyObject*>& listed) {
    return ListingWalk(book, listed);
}

// Every record of a listing from place `from` on held at once, in its order.
inline std::vector<pybind11::object> snapshot(const std::vector<PyObject*>& listed, std::size_t from = 0) {
    std::vector<pybind11::object> held;
    if (from >= listed.size()) return held;
    held.reserve(listed.size() - from);
    for (std::size_t at = from; at < listed.size(); ++at)
        held.push_back(pybind11::reinterpret_borrow<pybind11::object>(listed[at]));
    return held;
}

// A copy of a list (holding its items) as it stands now.
inline pybind11::list snapshot_of_list(pybind11::handle list) {
    PyObject* copy = PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX);
    if (copy == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::list>(copy);
}

// Every value of a dict held at once, in its order (none for anything but a
// dict).
inline std::vector<pybind11::object> snapshot_of_values(pybind11::handle dict) {
    std::vector<pybind11::object> held;
    if (!PyDict_Check(dict.ptr())) return held;
    held.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr())));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        held.push_back(pybind11::reinterpret_borrow<pybind11::object>(value));
    return held;
}

}  // namespace fxlink::walks
