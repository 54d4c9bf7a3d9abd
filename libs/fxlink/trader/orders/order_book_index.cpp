#include "trader/orders/order_book_index.h"

#include <algorithm>
#include <utility>

#include "foundation/dict_versions.h"
#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
// The index's parts: named, as the index's state holds them.
namespace book_index {

// One record of the book as the index last read it.
struct Entry {
    py::object key;
    py::object record;          // the book's record itself (no copy)
    std::uint64_t version = 0;  // the record's dict version when read
    // The keyed fields when they are exact str; empty when absent.
    py::object instrument_id, order_sys_id, exchange_id;
    bool odd_instrument = false;  // no dict, or an InstrumentID that is not a str
    bool odd_system_id = false;   // no dict, or an OrderSysID or ExchangeID that is not a str
};

// A text field: empty when absent, `odd` set when it is not an exact str.
py::object text_field(PyObject* record, PyObject* key, bool& odd) {
    PyObject* value = PyDict_GetItemWithError(record, key);
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    if (!PyUnicode_CheckExact(value)) {
        odd = true;
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(value);
}

Entry read_entry(PyObject* key, PyObject* record) {
    Entry e;
    e.key = py::reinterpret_borrow<py::object>(key);
    e.record = py::reinterpret_borrow<py::object>(record);
    e.version = dicts::version_of(record);
    if (!PyDict_Check(record)) {
        e.odd_instrument = e.odd_system_id = true;
        return e;
    }
    e.instrument_id = text_field(record, keys::InstrumentID, e.odd_instrument);
    e.order_sys_id = text_field(record, keys::OrderSysID, e.odd_system_id);
    e.exchange_id = text_field(record, keys::ExchangeID, e.odd_system_id);
    return e;
}

bool same_text(const py::object& a, const py::object& b) {
    if (a.ptr() == b.ptr()) return true;
    if (!a || !b) return false;
    return values::equals(a.ptr(), b.ptr());
}

// The positions of the records sharing one field value, ascending.
class Grouping {
public:
    void clear() {
        PyDict_Clear(slot_of_.ptr());
        members_.clear();
        values_.clear();
    }

    void add(const py::object& value, std::size_t position) {
        std::vector<std::size_t>& m = members_[slot(value)];
        if (m.empty() || m.back() < position)
            m.push_back(position);
        else
            m.insert(std::lower_bound(m.begin(), m.end(), position), position);
    }

    void remove(const py::object& value, std::size_t position) {
        PyObject* number = PyDict_GetItemWithError(slot_of_.ptr(), value.ptr());
        if (number == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        std::vector<std::size_t>& m = members_[static_cast<std::size_t>(PyLong_AsSsize_t(number))];
        auto at = std::lower_bound(m.begin(), m.end(), position);
        if (at != m.end() && *at == position) m.erase(at);
    }

    const std::vector<std::size_t>* find(PyObject* value) const {
        PyObject* number = PyDict_GetItemWithError(slot_of_.ptr(), value);
        if (number == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return nullptr;
        }
        return &members_[static_cast<std::size_t>(PyLong_AsSsize_t(number))];
    }

    std::size_t size() const { return members_.size(); }
    const py::object& value(std::size_t slot) const { return values_[slot]; }
    const std::vector<std::size_t>& members(std::size_t slot) const { return members_[slot]; }

private:
    std::size_t slot(const py::object& value) {
        PyObject* number = PyDict_GetItemWithError(slot_of_.ptr(), value.ptr());
        if (number != nullptr) return static_cast<std::size_t>(PyLong_AsSsize_t(number));
        if (PyErr_Occurred()) throw py::error_already_set();
        py::int_ fresh(members_.size());
        if (PyDict_SetItem(slot_of_.ptr(), value.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
        members_.emplace_back();
        values_.push_back(value);
        return members_.size() - 1;
    }

    py::dict slot_of_;  // field value -> slot
    std::vector<std::vector<std::size_t>> members_;
    std::vector<py::object> values_;
};

}  // namespace book_index

struct OrderBookIndex::State {
    bool built = false;
    py::object book;  // the book it was built over
    std::uint64_t book_version = 0;
    std::vector<book_index::Entry> entries;  // in book order
    py::dict position_of;                    // key -> position in entries
    book_index::Grouping by_instrument;      // InstrumentID -> positions
    book_index::Grouping by_system_id;       // OrderSysID -> positions
    std::size_t odd_instruments = 0, odd_system_ids = 0;

    // The journal: the places noted since the build of `generation`, the
    // first `journal_base` of them dropped.
    std::uint64_t generation = 0;
    std::uint64_t journal_base = 0;
    std::vector<std::size_t> journal;

    void note(std::size_t position) {
        // Only the latest stretch is kept: a mark older than that is not
        // vouched for, and its reader looks at every record.
        constexpr std::size_t keep = 8192;
        if (journal.size() >= 2 * keep) {
            const std::size_t dropped = journal.size() - keep;
            journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(dropped));
            journal_base += dropped;
        }
        journal.push_back(position);
    }

    void enter(std::size_t position) {
        const book_index::Entry& e = entries[position];
        if (e.odd_instrument)
            ++odd_instruments;
        else if (e.instrument_id)
            by_instrument.add(e.instrument_id, position);
        if (e.odd_system_id)
            ++odd_system_ids;
        else
            by_system_id.add(system_id_group(e), position);
    }

    // A record without an OrderSysID (an order whose first return has not
    // come) is grouped with those whose id is empty: those are the records
    // that may gain an id in place.
    static py::object system_id_group(const book_index::Entry& e) {
        return e.order_sys_id ? e.order_sys_id : py::reinterpret_borrow<py::object>(keys::empty);
    }

    void leave(std::size_t position) {
        const book_index::Entry& e = entries[position];
        if (e.odd_instrument)
            --odd_instruments;
        else if (e.instrument_id)
            by_instrument.remove(e.instrument_id, position);
        if (e.odd_system_id)
            --odd_system_ids;
        else
            by_system_id.remove(system_id_group(e), position);
    }

    void append(PyObject* key, PyObject* record) {
        const std::size_t position = entries.size();
        entries.push_back(book_index::read_entry(key, record));
        py::int_ number(position);
        if (PyDict_SetItem(position_of.ptr(), key, number.ptr()) < 0) throw py::error_already_set();
        enter(position);
    }

    // The record at `position` (perhaps another object under the same key)
    // read again.
    void reread(std::size_t position, PyObject* record) {
        book_index::Entry now = book_index::read_entry(entries[position].key.ptr(), record);
        book_index::Entry& held = entries[position];
        if (now.odd_instrument == held.odd_instrument && now.odd_system_id == held.odd_system_id &&
            book_index::same_text(now.instrument_id, held.instrument_id) &&
            book_index::same_text(now.order_sys_id, held.order_sys_id)) {
            held = std::move(now);  // the groups stay
            return;
        }
        leave(position);
        held = std::move(now);
        enter(position);
    }

    // The entry at `position` read again when its record changed in place
    // (should that raise, the next read builds the index again).
    void refresh(std::size_t position) {
        const book_index::Entry& e = entries[position];
        if (e.version != 0 && dicts::version_of(e.record.ptr()) == e.version) return;
        built = false;
        reread(position, e.record.ptr());
        built = true;
        note(position);
    }

    void rebuild(PyObject* new_book) {
        built = false;
        entries.clear();
        PyDict_Clear(position_of.ptr());
        by_instrument.clear();
        by_system_id.clear();
        odd_instruments = odd_system_ids = 0;
        book = py::reinterpret_borrow<py::object>(new_book);
        ++generation;
        journal.clear();
        journal_base = 0;
        if (!PyDict_Check(new_book)) return;
        for (auto [key, record] : walks::dict_items(new_book)) append(key.ptr(), record.ptr());
        book_version = dicts::version_of(new_book);
        built = true;
    }

    bool in_step(PyObject* b) const {
        return built && book.ptr() == b && book_version != 0 && dicts::version_of(b) == book_version;
    }

    // The index made to match the book; false when it cannot serve it.
    // With `writers_only` the records are not read for changes in place.
    bool check(PyObject* b, bool writers_only = false) {
        if (!in_step(b)) {
            rebuild(b);
            return built;
        }
        if (writers_only) return true;
        // Each record lies elsewhere (a busy day's book is larger than the
        // processor's caches): the version tags are read with the next ones
        // already asked for.
        constexpr std::size_t ahead = 16;
        const std::size_t size = entries.size();
        for (std::size_t position = 0; position < size; ++position) {
            if (position + ahead < size) __builtin_prefetch(entries[position + ahead].record.ptr());
            refresh(position);
        }
        return true;
    }
};

OrderBookIndex::OrderBookIndex() : s_(std::make_unique<State>()) {}
OrderBookIndex::~OrderBookIndex() = default;

bool OrderBookIndex::follows(PyObject* book) {
    State& s = *s_;
    // An emptied book (a new connection's reload) is followed from its
    // first record on.
    if (!s.in_step(book) && PyDict_Check(book) && PyDict_GET_SIZE(book) == 0) s.rebuild(book);
    return s.in_step(book);
}

void OrderBookIndex::stored(PyObject* book, PyObject* key, bool followed) {
    State& s = *s_;
    if (!followed) {
        s.built = false;
        return;
    }
    PyObject* record = PyDict_GetItemWithError(book, key);
    if (record == nullptr) {
        s.built = false;
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    s.built = false;  // until the store is taken in
    PyObject* number = PyDict_GetItemWithError(s.position_of.ptr(), key);
    std::size_t position = s.entries.size();
    if (number != nullptr) {
        position = static_cast<std::size_t>(PyLong_AsSsize_t(number));
        s.entries[position].record = py::reinterpret_borrow<py::object>(record);
        s.reread(position, record);
    } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        s.append(key, record);  // a new key comes last in the book
    }
    s.book_version = dicts::version_of(book);
    s.built = true;
    s.note(position);
}

void OrderBookIndex::changed(PyObject* book, PyObject* key) {
    State& s = *s_;
    if (!s.in_step(book)) return;  // the next read builds it again
    PyObject* number = PyDict_GetItemWithError(s.position_of.ptr(), key);
    if (number == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    s.refresh(static_cast<std::size_t>(PyLong_AsSsize_t(number)));
}

snapshots::JournalMark OrderBookIndex::mark() const {
    const State& s = *s_;
    return {s.generation, s.journal_base + s.journal.size()};
}

bool OrderBookIndex::told_since(PyObject* book, const snapshots::JournalMark& mark, std::vector<std::size_t>& places) {
    const State& s = *s_;
    places.clear();
    const std::uint64_t end = s.journal_base + s.journal.size();
    if (!s.in_step(book) || mark.generation != s.generation || mark.at < s.journal_base || mark.at > end) return false;
    places.assign(s.journal.begin() + static_cast<std::ptrdiff_t>(mark.at - s.journal_base), s.journal.end());
    return true;
}

PyObject* OrderBookIndex::record_at(std::size_t place) const { return s_->entries[place].record.ptr(); }

bool OrderBookIndex::ready(PyObject* book, bool writers_only) {
    State& s = *s_;
    return s.check(book, writers_only) && s.odd_instruments == 0;
}

PyObject* OrderBookIndex::instrument_at(std::size_t place) const { return s_->entries[place].instrument_id.ptr(); }

bool OrderBookIndex::orders_of_instruments(PyObject* book, const std::function<bool(PyObject*)>& matches,
                                           std::vector<PyObject*>& out, bool writers_only,
                                           std::vector<std::size_t>* places) {
    State& s = *s_;
    out.clear();
    if (!s.check(book, writers_only) || s.odd_instruments > 0) return false;
    std::vector<std::size_t> chosen;
    std::size_t groups = 0;
    for (std::size_t slot = 0; slot < s.by_instrument.size(); ++slot) {
        const std::vector<std::size_t>& members = s.by_instrument.members(slot);
        if (members.empty()) continue;
        bool matched = false;
        try {
            matched = matches(s.by_instrument.value(slot).ptr());
        } catch (py::error_already_set&) {
            return false;  // the walk meets the same error at its place
        }
        if (!matched) continue;
        chosen.insert(chosen.end(), members.begin(), members.end());
        ++groups;
    }
    if (groups > 1) std::sort(chosen.begin(), chosen.end());
    out.reserve(chosen.size());
    for (std::size_t position : chosen) out.push_back(s.entries[position].record.ptr());
    if (places != nullptr) places->swap(chosen);
    return true;
}

bool OrderBookIndex::first_of_system_id(PyObject* book, PyObject* exchange_id, PyObject* order_sys_id, PyObject*& found,
                                        bool writers_only) {
    State& s = *s_;
    found = nullptr;
    if (!PyUnicode_CheckExact(exchange_id) || !PyUnicode_CheckExact(order_sys_id)) return false;
    if (!s.check(book, writers_only) || s.odd_system_ids > 0) return false;
    // The records of a group, each read again first when it changed in place
    // (with `writers_only`; otherwise check() has read them all). False when a
    // record read again cannot be keyed.
    auto reread_group = [&](PyObject* group) {
        const std::vector<std::size_t>* members = s.by_system_id.find(group);
        if (members == nullptr || !writers_only) return true;
        const std::vector<std::size_t> positions = *members;  // a record read again may leave the group
        for (std::size_t position : positions) {
            s.refresh(position);
            if (s.odd_system_ids > 0) return false;
        }
        return true;
    };
    auto first = [&] {
        const std::vector<std::size_t>* members = s.by_system_id.find(order_sys_id);
        if (members == nullptr) return;
        for (std::size_t position : *members) {
            const book_index::Entry& e = s.entries[position];
            if (e.order_sys_id && values::equals(e.order_sys_id.ptr(), order_sys_id) && e.exchange_id &&
                values::equals(e.exchange_id.ptr(), exchange_id)) {
                found = e.record.ptr();
                return;
            }
        }
    };
    if (!reread_group(order_sys_id)) return false;
    first();
    // None known to carry the id: an order without one yet may have been
    // given it in place (by anyone), so those changed are read again.
    if (found == nullptr && writers_only) {
        if (!reread_group(keys::empty)) return false;
        first();
    }
    return true;
}

}  // namespace fxlink::trader::orders
