#include "trader/rates/frozen_totals.h"

#include <array>
#include <vector>

#include "foundation/dict_versions.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/deep_copy.h"
#include "records/instrument_kind.h"
#include "trader/orders/order_codes.h"
#include "trader/rates/rate_groups.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {

namespace rates {

// Named outside the anonymous namespace: FrozenTotals, which the session
// declares, holds it.
struct KeptSum {
    bool held = false;
    double sum = 0.0;
    std::uint64_t generation = 0;
    std::uint64_t table_version = 0;
    PyObject* record = nullptr;
    std::uint64_t record_version = 0;
    bool rates_cached = false;
};

}  // namespace rates

struct FrozenTotals {
    std::uint64_t epoch = 0;  // of the alive-order index the slots belong to
    std::vector<std::array<rates::KeptSum, 2>> slots;
};

namespace rates {
namespace {

// The kept sums of the group's slot, emptied when the index was built again.
std::array<KeptSum, 2>& slot_of(TraderSession& st, std::uint64_t epoch, std::size_t slot) {
    FrozenTotals& t = *st.frozen_totals;
    if (t.epoch != epoch) {
        t.slots.clear();
        t.epoch = epoch;
    }
    if (t.slots.size() <= slot) t.slots.resize(slot + 1);
    return t.slots[slot];
}

PyObject* listed_instrument(TraderSession& st, PyObject* instrument_id) {
    PyObject* table = st.ProductPropertyDict.ptr();
    if (!PyDict_Check(table)) return nullptr;
    PyObject* record = PyDict_GetItemWithError(table, instrument_id);
    if (record == nullptr && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return record != nullptr && PyDict_Check(record) ? record : nullptr;
}

// Whether the rates a sum of `kind` is priced at are in the record's cache.
bool rates_cached(PyObject* record, FrozenKind kind) {
    const bool option = records::is_option(record);
    RateGroup group;
    if (kind == FrozenKind::Margin)
        group = option ? RateGroup::OptionCost : RateGroup::Margin;
    else
        group = option ? RateGroup::OptionCommission : RateGroup::Commission;
    const int has = PyDict_Contains(record, marker_key(group));
    if (has < 0) throw py::error_already_set();
    return has == 1;
}

// A field's value as PricedOrder keeps it: an immutable scalar itself, any
// other value a deep copy, so that nothing changes what is priced.
py::object kept_value(const py::object& value) {
    PyObject* v = value.ptr();
    if (v == nullptr || v == Py_None || PyUnicode_CheckExact(v) || PyFloat_CheckExact(v) || PyLong_CheckExact(v) ||
        PyBool_Check(v))
        return value;
    PyObject* copy = records::deep_copy(value.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// What the frozen sums read of an order, from the index's reading of its
// record, which the index has just checked against the record.
PricedOrder priced_order(const orders::AliveOrder& order) {
    PricedOrder p;
    p.instrument_id = kept_value(order.instrument_id);
    p.exchange_id = kept_value(order.exchange_id);
    p.direction = kept_value(order.direction);
    p.offset = kept_value(order.offset);
    p.limit_price = kept_value(order.limit_price);
    p.volume_total = kept_value(order.volume_total);
    p.front_id = kept_value(order.front_id);
    p.session_id = kept_value(order.session_id);
    p.order_ref = kept_value(order.order_ref);
    return p;
}

std::uint64_t table_version(TraderSession& st) {
    PyObject* table = st.ProductPropertyDict.ptr();
    return dicts::version_of(table);
}

}  // namespace

FrozenStamp frozen_stamp(TraderSession& st, const orders::AliveGroup& group) {
    FrozenStamp s;
    s.epoch = orders::alive_index_epoch(st);
    s.slot = group.slot;
    s.generation = group.generation;
    s.table_version = table_version(st);
    s.record = listed_instrument(st, group.instrument_id.ptr());
    if (s.record != nullptr) s.record_version = dicts::version_of(s.record);
    // A sum is kept only where the table and the record can vouch for it.
    s.keepable = s.record != nullptr && s.table_version != 0 && s.record_version != 0 &&
                 !records::is_combination_id(group.instrument_id.ptr());
    return s;
}

std::optional<double> kept_sum(TraderSession& st, const orders::AliveGroup& group, FrozenKind kind, bool block) {
    const KeptSum& k = slot_of(st, orders::alive_index_epoch(st), group.slot)[static_cast<int>(kind)];
    if (!k.held || k.generation != group.generation || k.table_version != table_version(st)) return std::nullopt;
    // The table is unchanged, so the kept record is still in it.
    if (dicts::version_of(k.record) != k.record_version) return std::nullopt;
    if (block && !k.rates_cached) return std::nullopt;
    return k.sum;
}

void keep_sum(TraderSession& st, const FrozenStamp& stamp, FrozenKind kind, double sum) {
    if (!stamp.keepable) return;
    DataLock lock(st);
    const std::vector<orders::AliveGroup>& groups = orders::alive_groups(st);
    if (orders::alive_index_epoch(st) != stamp.epoch || stamp.slot >= groups.size() ||
        groups[stamp.slot].generation != stamp.generation || table_version(st) != stamp.table_version ||
        dicts::version_of(stamp.record) != stamp.record_version)
        return;  // something the sum was computed from changed meanwhile
    KeptSum& k = slot_of(st, stamp.epoch, stamp.slot)[static_cast<int>(kind)];
    k.held = true;
    k.sum = sum;
    k.generation = stamp.generation;
    k.table_version = stamp.table_version;
    k.record = stamp.record;
    k.record_version = stamp.record_version;
    k.rates_cached = rates_cached(stamp.record, kind);
}

double frozen_total(TraderSession& st, PyObject* instrument_id, FrozenKind kind, bool block, const PriceOrders& price) {
    struct ToPrice {
        FrozenStamp stamp;
        std::vector<PricedOrder> orders;
    };
    std::vector<std::optional<double>> parts;  // per instrument: its kept sum, or none when priced now
    std::vector<ToPrice> to_price;
    {
        DataLock lock(st);
        auto visit = [&](const orders::AliveGroup& group) {
            const bool margin = kind == FrozenKind::Margin;
            if ((margin ? group.open_orders : group.orders.size()) == 0) return;
            if (std::optional<double> kept = kept_sum(st, group, kind, block)) {
                parts.push_back(kept);
                return;
            }
            ToPrice p;
            p.stamp = frozen_stamp(st, group);
            for (const orders::AliveOrder& order : group.orders) {
                if (margin && !(order.offset && orders::is_code(order.offset.ptr(), '0'))) continue;
                p.orders.push_back(priced_order(order));
            }
            parts.emplace_back();
            to_price.push_back(std::move(p));
        };
        if (values::truthy(instrument_id)) {
            if (const orders::AliveGroup* group = orders::alive_group(st, instrument_id)) visit(*group);
        } else {
            for (const orders::AliveGroup& group : orders::alive_groups(st)) visit(group);
        }
    }
    std::vector<double> priced;
    for (const ToPrice& p : to_price) {
        bool complete = true;
        priced.push_back(price(p.orders, complete));
        if (complete) keep_sum(st, p.stamp, kind, priced.back());
    }
    double total = 0.0;
    std::size_t next = 0;
    for (const std::optional<double>& part : parts) total += part ? *part : priced[next++];
    return total;
}

}  // namespace rates

void make_frozen_totals(TraderSession& st) { st.frozen_totals = std::make_shared<FrozenTotals>(); }

}  // namespace fxlink::trader
