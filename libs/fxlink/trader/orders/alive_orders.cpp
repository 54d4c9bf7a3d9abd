#include "trader/orders/alive_orders.h"

#include <utility>

#include "foundation/dict_versions.h"
#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "trader/orders/order_book_index.h"
#include "trader/orders/order_codes.h"

namespace py = pybind11;

namespace fxlink::trader {

struct AliveOrderIndex {
    bool built = false;
    PyObject* book = nullptr;  // the book it was built over (compared only)
    std::uint64_t book_version = 0;
    std::uint64_t epoch = 0;
    std::uint64_t next_generation = 1;
    std::vector<orders::AliveGroup> groups;
    py::dict slot_of_instrument;  // InstrumentID -> slot
    py::dict slot_of_order;       // order key -> slot of its group
};

namespace orders {
namespace {

AliveOrderIndex& index_of(TraderSession& st) { return *st.alive_orders; }

// record.get(key) as a new reference holder; empty when missing.
py::object field_of(PyObject* record, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(record, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

bool alive(PyObject* record) {
    if (!PyDict_Check(record)) return false;
    PyObject* status = PyDict_GetItemWithError(record, keys::OrderStatus);
    if (status == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return is_alive_status(status);
}

// Two field values the same for the readers: both missing, the same object,
// or equal.
bool same(const py::object& a, const py::object& b) {
    if (a.ptr() == b.ptr()) return true;
    if (!a || !b) return false;
    return values::equals(a.ptr(), b.ptr());
}

AliveOrder read_order(PyObject* key, PyObject* record) {
    AliveOrder o;
    o.key = py::reinterpret_borrow<py::object>(key);
    o.record = py::reinterpret_borrow<py::object>(record);
    o.version = dicts::version_of(record);
    o.instrument_id = field_of(record, keys::InstrumentID);
    o.status = field_of(record, keys::OrderStatus);
    o.limit_price = field_of(record, keys::LimitPrice);
    o.volume_total = field_of(record, keys::VolumeTotal);
    o.direction = field_of(record, keys::Direction);
    o.offset = field_of(record, keys::CombOffsetFlag);
    o.exchange_id = field_of(record, keys::ExchangeID);
    o.front_id = field_of(record, keys::FrontID);
    o.session_id = field_of(record, keys::SessionID);
    o.order_ref = field_of(record, keys::OrderRef);
    return o;
}

bool same_fields(const AliveOrder& a, const AliveOrder& b) {
    return same(a.status, b.status) && same(a.limit_price, b.limit_price) && same(a.volume_total, b.volume_total) &&
           same(a.direction, b.direction) && same(a.offset, b.offset) && same(a.exchange_id, b.exchange_id);
}

bool opens(const AliveOrder& o) { return o.offset && is_code(o.offset.ptr(), '0'); }

// After an order of the group left it or changed: a new generation, its
// opening orders counted again.
void changed(AliveOrderIndex& ix, AliveGroup& g) {
    g.generation = ix.next_generation++;
    g.open_orders = 0;
    for (const AliveOrder& o : g.orders)
        if (opens(o)) ++g.open_orders;
}

// The group key of a record: its InstrumentID, None without one.
PyObject* group_key(const AliveOrder& o) { return o.instrument_id ? o.instrument_id.ptr() : Py_None; }

// The slot of the group of `instrument_id`, made when `create`; -1 when there
// is none, or when the id cannot be a key (unhashable: no order check or
// frozen sum can name it).
long long slot_for(AliveOrderIndex& ix, PyObject* instrument_id, bool create) {
    PyObject* slot = PyDict_GetItemWithError(ix.slot_of_instrument.ptr(), instrument_id);
    if (slot != nullptr) return PyLong_AsLongLong(slot);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return -1;
    }
    if (!create) return -1;
    AliveGroup g;
    g.instrument_id = py::reinterpret_borrow<py::object>(instrument_id);
    g.slot = ix.groups.size();
    g.generation = ix.next_generation++;
    py::int_ number(g.slot);
    if (PyDict_SetItem(ix.slot_of_instrument.ptr(), instrument_id, number.ptr()) < 0) throw py::error_already_set();
    ix.groups.push_back(std::move(g));
    return static_cast<long long>(ix.groups.size() - 1);
}

void add(AliveOrderIndex& ix, AliveOrder o) {
    const long long slot = slot_for(ix, group_key(o), true);
    if (slot < 0) return;
    py::int_ number(slot);
    if (PyDict_SetItem(ix.slot_of_order.ptr(), o.key.ptr(), number.ptr()) < 0) throw py::error_already_set();
    AliveGroup& g = ix.groups[static_cast<std::size_t>(slot)];
    g.orders.push_back(std::move(o));
    g.generation = ix.next_generation++;
    if (opens(g.orders.back())) ++g.open_orders;
}

// The position of the order filed under `key` in its group; false when the
// index does not hold it.
bool find(AliveOrderIndex& ix, PyObject* key, std::size_t& slot, std::size_t& at) {
    PyObject* number = PyDict_GetItemWithError(ix.slot_of_order.ptr(), key);
    if (number == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    slot = static_cast<std::size_t>(PyLong_AsLongLong(number));
    const std::vector<AliveOrder>& orders = ix.groups[slot].orders;
    for (at = 0; at < orders.size(); ++at)
        if (orders[at].key.ptr() == key) return true;
    for (at = 0; at < orders.size(); ++at)
        if (values::equals(orders[at].key.ptr(), key)) return true;
    return false;
}

void remove_at(AliveOrderIndex& ix, std::size_t slot, std::size_t at) {
    AliveGroup& g = ix.groups[slot];
    py::object key = g.orders[at].key;
    g.orders.erase(g.orders.begin() + static_cast<std::ptrdiff_t>(at));
    changed(ix, g);
    if (PyDict_DelItem(ix.slot_of_order.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

// The order at (slot, at) read again from its record: it stays, changes, or
// leaves the group (ended, or moved to another instrument). True when it
// left this group.
bool reread(AliveOrderIndex& ix, std::size_t slot, std::size_t at) {
    AliveOrder& held = ix.groups[slot].orders[at];
    PyObject* record = held.record.ptr();
    if (!alive(record)) {
        remove_at(ix, slot, at);
        return true;
    }
    AliveOrder now = read_order(held.key.ptr(), record);
    if (!same(now.instrument_id, held.instrument_id)) {
        remove_at(ix, slot, at);
        add(ix, std::move(now));
        return true;
    }
    const bool moved_fields = !same_fields(now, held);
    held = std::move(now);
    if (moved_fields) changed(ix, ix.groups[slot]);
    return false;
}

void rebuild(TraderSession& st, AliveOrderIndex& ix) {
    ix.built = false;
    ix.groups.clear();
    PyDict_Clear(ix.slot_of_instrument.ptr());
    PyDict_Clear(ix.slot_of_order.ptr());
    ++ix.epoch;
    PyObject* book = st.OrderDict.ptr();
    ix.book = book;
    if (!PyDict_Check(book)) return;  // no dict: nothing is alive, and every read builds again
    for (auto [key, record] : walks::dict_items(book))
        if (alive(record.ptr())) add(ix, read_order(key.ptr(), record.ptr()));
    ix.book_version = dicts::version_of(book);
    ix.built = true;
}

bool in_step(TraderSession& st, const AliveOrderIndex& ix) {
    PyObject* book = st.OrderDict.ptr();
    return ix.built && ix.book == book && ix.book_version != 0 && dicts::version_of(book) == ix.book_version;
}

// The index made to match the book.
void check(TraderSession& st, AliveOrderIndex& ix) {
    if (!in_step(st, ix)) {
        rebuild(st, ix);
        return;
    }
    for (std::size_t slot = 0; slot < ix.groups.size(); ++slot) {
        for (std::size_t at = 0; at < ix.groups[slot].orders.size();) {
            const AliveOrder& o = ix.groups[slot].orders[at];
            if (o.version != 0 && dicts::version_of(o.record.ptr()) == o.version) {
                ++at;
                continue;
            }
            if (!reread(ix, slot, at)) ++at;
        }
    }
}

}  // namespace

void store_order(TraderSession& st, PyObject* order_id, PyObject* record) {
    AliveOrderIndex& ix = index_of(st);
    const bool followed = in_step(st, ix);
    PyObject* book = st.OrderDict.ptr();
    const bool indexed = st.order_index->follows(book);
    if (PyDict_SetItem(book, order_id, record) < 0) throw py::error_already_set();
    st.order_index->stored(book, order_id, indexed);
    if (!followed) return;  // the next read builds it from the book
    ix.built = false;
    std::size_t slot = 0, at = 0;
    const bool known = find(ix, order_id, slot, at);
    if (!alive(record)) {
        if (known) remove_at(ix, slot, at);
    } else if (!known) {
        add(ix, read_order(order_id, record));
    } else {
        // A record replaced under its key keeps the key's place in the book.
        AliveOrder now = read_order(order_id, record);
        AliveOrder& held = ix.groups[slot].orders[at];
        if (same(now.instrument_id, held.instrument_id)) {
            held = std::move(now);
            changed(ix, ix.groups[slot]);
        } else {
            remove_at(ix, slot, at);
            add(ix, std::move(now));
        }
    }
    ix.book_version = dicts::version_of(book);
    ix.built = true;
}

void order_changed(TraderSession& st, PyObject* order_id) {
    st.order_index->changed(st.OrderDict.ptr(), order_id);
    AliveOrderIndex& ix = index_of(st);
    if (!in_step(st, ix)) return;
    PyObject* record = PyDict_GetItemWithError(st.OrderDict.ptr(), order_id);
    if (record == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    ix.built = false;
    std::size_t slot = 0, at = 0;
    if (find(ix, order_id, slot, at))
        reread(ix, slot, at);
    else if (alive(record))
        add(ix, read_order(order_id, record));
    ix.built = true;
}

const std::vector<AliveGroup>& alive_groups(TraderSession& st) {
    AliveOrderIndex& ix = index_of(st);
    check(st, ix);
    return ix.groups;
}

const AliveGroup* alive_group(TraderSession& st, PyObject* instrument_id) {
    AliveOrderIndex& ix = index_of(st);
    check(st, ix);
    const long long slot = slot_for(ix, instrument_id, false);
    return slot < 0 ? nullptr : &ix.groups[static_cast<std::size_t>(slot)];
}

std::uint64_t alive_index_epoch(TraderSession& st) { return index_of(st).epoch; }

}  // namespace orders

void make_alive_order_index(TraderSession& st) { st.alive_orders = std::make_shared<AliveOrderIndex>(); }

}  // namespace fxlink::trader
