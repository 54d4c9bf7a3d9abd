#include "trader/orders/trade_index.h"

#include "foundation/dict_versions.h"
#include "foundation/grown_book.h"
#include "foundation/held_walk.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"

namespace py = pybind11;

namespace fxlink::trader::orders {

struct TradeIndex::State {
    bool built = false;
    dicts::GrownBook listed;
    py::dict slot_of;                               // (ExchangeID, OrderSysID) -> slot
    std::vector<std::vector<std::size_t>> members;  // slot -> places in the book
    py::dict instrument_slot;                       // InstrumentID -> slot
    std::vector<std::vector<std::size_t>> of_instrument;
    bool instruments_keyed = true;  // every record's InstrumentID an exact text
    py::dict id_slot;               // (InstrumentID, TradeID) -> slot
    std::vector<std::vector<std::size_t>> with_id;
    bool ids_keyed = true;         // every record's InstrumentID and TradeID exact texts
    std::uint64_t generation = 0;  // new with every build

    // The groups (the listing kept).
    void clear_groups() {
        built = false;
        ++generation;
        PyDict_Clear(slot_of.ptr());
        members.clear();
        PyDict_Clear(instrument_slot.ptr());
        of_instrument.clear();
        instruments_keyed = true;
        PyDict_Clear(id_slot.ptr());
        with_id.clear();
        ids_keyed = true;
    }

    // `key`'s slot in `slots`, a new one at the end of `groups` when missing.
    static std::size_t slot(PyObject* slots, PyObject* key, std::vector<std::vector<std::size_t>>& groups) {
        PyObject* found = PyDict_GetItemWithError(slots, key);
        if (found != nullptr) return static_cast<std::size_t>(PyLong_AsSsize_t(found));
        if (PyErr_Occurred()) throw py::error_already_set();
        const std::size_t at = groups.size();
        py::int_ number(at);
        if (PyDict_SetItem(slots, key, number.ptr()) < 0) throw py::error_already_set();
        groups.emplace_back();
        return at;
    }

    void clear() {
        clear_groups();
        listed.clear();
    }

    // The records of `key`'s group in `slots`, from the listing `now`; none
    // when the key has no slot.
    static void members_of(PyObject* slots, PyObject* key, const std::vector<std::vector<std::size_t>>& groups,
                           const std::vector<PyObject*>& now, std::vector<PyObject*>& out) {
        PyObject* slot = PyDict_GetItemWithError(slots, key);
        if (slot == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        for (std::size_t place : groups[static_cast<std::size_t>(PyLong_AsSsize_t(slot))]) out.push_back(now[place]);
    }

    // A field's value, None when the record lacks it.
    static PyObject* field(PyObject* record, PyObject* key) {
        PyObject* value = PyDict_GetItemWithError(record, key);
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return value == nullptr ? Py_None : value;
    }

    // The record at `place` (held by the caller) taken in; false when it
    // cannot be keyed.
    bool add(PyObject* record, std::size_t place) {
        if (!PyDict_CheckExact(record)) return false;
        py::tuple key =
            py::make_tuple(py::handle(field(record, keys::ExchangeID)), py::handle(field(record, keys::OrderSysID)));
        if (PyObject_Hash(key.ptr()) == -1) {
            PyErr_Clear();
            return false;
        }
        members[slot(slot_of.ptr(), key.ptr(), members)].push_back(place);
        PyObject* instrument = PyDict_GetItemWithError(record, keys::InstrumentID);
        if (instrument == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (instrument == nullptr || !PyUnicode_CheckExact(instrument))
            instruments_keyed = false;
        else if (instruments_keyed)
            of_instrument[slot(instrument_slot.ptr(), instrument, of_instrument)].push_back(place);
        PyObject* trade_id = PyDict_GetItemWithError(record, keys::TradeID);
        if (trade_id == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (!instruments_keyed || trade_id == nullptr || !PyUnicode_CheckExact(trade_id)) {
            ids_keyed = false;
        } else if (ids_keyed) {
            py::tuple pair = py::make_tuple(py::handle(instrument), py::handle(trade_id));
            with_id[slot(id_slot.ptr(), pair.ptr(), with_id)].push_back(place);
        }
        return true;
    }
};

TradeIndex::TradeIndex() : s_(std::make_unique<State>()) {}
TradeIndex::~TradeIndex() = default;

bool TradeIndex::follow(PyObject* book, bool writers_only) {
    State& s = *s_;
    if (!PyDict_Check(book)) return false;
    if (!s.built) s.clear();
    std::vector<PyObject*> added;
    const std::size_t kept = s.listed.grown(book, added, writers_only ? journal_ : nullptr);
    if (kept == 0) s.clear_groups();
    s.built = false;  // until the records added are taken in
    // Hashing or comparing a record's ids can run Python code: a book changed
    // meanwhile may no longer hold the records listed, and the caller walks
    // it instead, as it walks a book whose changes the version tag cannot show.
    try {
        const walks::ListingWalk walk = walks::listing_items(book, added);
        std::size_t place = kept;
        for (py::handle record : walk) {
            if (!s.add(record.ptr(), place++)) {
                s.clear();
                return false;
            }
            s.listed.add(record.ptr());
        }
        if (!added.empty() && walk.changed()) {
            s.clear();
            return false;
        }
    } catch (...) {
        s.clear();
        throw;
    }
    s.built = true;
    return true;
}

bool TradeIndex::trades_of(PyObject* book, PyObject* exchange_id, PyObject* order_sys_id, std::vector<PyObject*>& out,
                           bool writers_only) {
    State& s = *s_;
    out.clear();
    if (!follow(book, writers_only)) return false;
    const std::vector<PyObject*>& now = s.listed.records();

    // Hashing and comparing the ids can run Python code: a book changed
    // meanwhile may no longer hold the records listed, and is walked instead.
    const std::uint64_t version = dicts::version_of(book);
    py::tuple wanted = py::make_tuple(py::handle(exchange_id), py::handle(order_sys_id));
    if (PyObject_Hash(wanted.ptr()) == -1) {
        PyErr_Clear();
        return false;
    }
    State::members_of(s.slot_of.ptr(), wanted.ptr(), s.members, now, out);
    if (version == 0 || dicts::version_of(book) != version) {
        out.clear();
        return false;
    }
    return true;
}

bool TradeIndex::trades_of_instrument(PyObject* book, PyObject* instrument_id, std::vector<PyObject*>& out,
                                      bool writers_only) {
    State& s = *s_;
    out.clear();
    if (!PyUnicode_CheckExact(instrument_id)) return false;
    if (!follow(book, writers_only) || !s.instruments_keyed) return false;
    const std::vector<PyObject*>& now = s.listed.records();
    State::members_of(s.instrument_slot.ptr(), instrument_id, s.of_instrument, now, out);
    return true;
}

bool TradeIndex::instrument_places(PyObject* book, PyObject* instrument_id, bool writers_only, Places& out) {
    State& s = *s_;
    if (!PyUnicode_CheckExact(instrument_id)) return false;
    if (!follow(book, writers_only) || !s.instruments_keyed) return false;
    static const std::vector<std::size_t> none;
    out.records = &s.listed.records();
    out.generation = s.generation;
    PyObject* slot = PyDict_GetItemWithError(s.instrument_slot.ptr(), instrument_id);
    if (slot == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        out.places = &none;
        return true;
    }
    out.places = &s.of_instrument[static_cast<std::size_t>(PyLong_AsSsize_t(slot))];
    return true;
}

bool TradeIndex::trades_of_instrument_with_id(PyObject* book, PyObject* instrument_id, PyObject* trade_id,
                                              std::vector<PyObject*>& out, bool writers_only) {
    State& s = *s_;
    out.clear();
    if (!PyUnicode_CheckExact(instrument_id) || !PyUnicode_CheckExact(trade_id)) return false;
    if (!follow(book, writers_only) || !s.ids_keyed) return false;
    const std::vector<PyObject*>& now = s.listed.records();
    py::tuple wanted = py::make_tuple(py::handle(instrument_id), py::handle(trade_id));
    State::members_of(s.id_slot.ptr(), wanted.ptr(), s.with_id, now, out);
    return true;
}

}  // namespace fxlink::trader::orders
