#include "trader/orders/trade_index.h"

#include "foundation/grown_book.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"

namespace py = pybind11;

namespace fxlink::trader::orders {

struct TradeIndex::State {
    bool built = false;
    dicts::GrownBook listed;
    py::dict slot_of;                               // (ExchangeID, OrderSysID) -> slot
    std::vector<std::vector<std::size_t>> members;  // slot -> places in the book

    // The groups (the listing kept).
    void clear_groups() {
        built = false;
        PyDict_Clear(slot_of.ptr());
        members.clear();
    }

    void clear() {
        clear_groups();
        listed.clear();
    }

    // A field's value, None when the record lacks it.
    static PyObject* field(PyObject* record, PyObject* key) {
        PyObject* value = PyDict_GetItemWithError(record, key);
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return value == nullptr ? Py_None : value;
    }

    // The record at `place` taken in; false when it cannot be keyed.
    bool add(PyObject* record, std::size_t place) {
        if (!PyDict_CheckExact(record)) return false;
        py::tuple key =
            py::make_tuple(py::handle(field(record, keys::ExchangeID)), py::handle(field(record, keys::OrderSysID)));
        if (PyObject_Hash(key.ptr()) == -1) {
            PyErr_Clear();
            return false;
        }
        PyObject* slot = PyDict_GetItemWithError(slot_of.ptr(), key.ptr());
        std::size_t at;
        if (slot != nullptr) {
            at = static_cast<std::size_t>(PyLong_AsSsize_t(slot));
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            at = members.size();
            py::int_ number(at);
            if (PyDict_SetItem(slot_of.ptr(), key.ptr(), number.ptr()) < 0) throw py::error_already_set();
            members.emplace_back();
        }
        members[at].push_back(place);
        return true;
    }
};

TradeIndex::TradeIndex() : s_(std::make_unique<State>()) {}
TradeIndex::~TradeIndex() = default;

bool TradeIndex::trades_of(PyObject* book, PyObject* exchange_id, PyObject* order_sys_id, std::vector<PyObject*>& out) {
    State& s = *s_;
    out.clear();
    if (!PyDict_Check(book)) return false;
    if (!s.built) s.clear();
    std::vector<PyObject*> now;
    const std::size_t kept = s.listed.kept(book, now);
    if (kept == 0) s.clear_groups();
    s.built = false;  // until the records added are taken in
    try {
        for (std::size_t place = kept; place < now.size(); ++place) {
            if (!s.add(now[place], place)) {
                s.clear();
                return false;
            }
            s.listed.add(now[place]);
        }
    } catch (...) {
        s.clear();
        throw;
    }
    s.built = true;

    py::tuple wanted = py::make_tuple(py::handle(exchange_id), py::handle(order_sys_id));
    if (PyObject_Hash(wanted.ptr()) == -1) {
        PyErr_Clear();
        return false;
    }
    PyObject* slot = PyDict_GetItemWithError(s.slot_of.ptr(), wanted.ptr());
    if (slot == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    for (std::size_t place : s.members[static_cast<std::size_t>(PyLong_AsSsize_t(slot))]) out.push_back(now[place]);
    return true;
}

}  // namespace fxlink::trader::orders
