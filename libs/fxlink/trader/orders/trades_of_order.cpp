/*
 * Collects the trades of an order and releases them only when they are complete, so a caller never
 * receives part of a fill. The order is looked up by id, its exchange ids select trades through
 * the index or, failing that, a walk over the book, and the summed volume is compared with the
 * order's target. One hold of data_lock covers the whole sequence, which the index's borrowed
 * records depend on.
 */
#include "trader/orders/trades_of_order.h"

#include <vector>

#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/deep_copy.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/orders/trade_index.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

// record.get(key) as a new reference (None when missing).
py::object field_or_none(PyObject* record, PyObject* key) {
    // The lookup returns null both for a missing key and for a failure, hence the error check that
    // follows. A record that is no dict reads as None.
    PyObject* value = PyDict_Check(record) ? PyDict_GetItemWithError(record, key) : nullptr;
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value == nullptr ? py::none() : py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object traded_target(PyObject* order) {
    py::object target = field_or_none(order, keys::VolumeTraded);
    if (!records::is_combination_id(field_or_none(order, keys::InstrumentID).ptr())) return target;
    // A combination order with VolumeTraded 3 gives 6; one without the field raises TypeError, as
    // None cannot be multiplied.
    PyObject* doubled = PyNumber_Multiply(target.ptr(), py::int_(2).ptr());
    if (doubled == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(doubled);
}

py::list trades_of_order(TraderSession& st, PyObject* order_id, bool writers_only) {
    DataLock lock(st);
    py::list result;
    PyObject* orders = st.OrderDict.ptr();
    PyObject* trades = st.TradeDict.ptr();
    if (PyDict_GET_SIZE(orders) == 0 || PyDict_GET_SIZE(trades) == 0) return result;
    PyObject* found = PyDict_GetItemWithError(orders, order_id);
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return result;
    }
    // Held to the end: a deep copy or a comparison can run a record's own code.
    const py::object held_order = py::reinterpret_borrow<py::object>(found);
    PyObject* order = found;
    const py::object exchange = field_or_none(order, keys::ExchangeID);
    const py::object order_sys_id = field_or_none(order, keys::OrderSysID);

    py::list collected;
    py::object volume = py::int_(0);
    auto take = [&](PyObject* trade) {  // a held trade
        PyObject* copy = records::deep_copy(trade);
        if (copy == nullptr) throw py::error_already_set();
        collected.append(py::reinterpret_steal<py::object>(copy));
        // Added as Python numbers, so a trade without Volume raises TypeError and the whole call
        // fails.
        PyObject* sum = PyNumber_Add(volume.ptr(), field_or_none(trade, keys::Volume).ptr());
        if (sum == nullptr) throw py::error_already_set();
        volume = py::reinterpret_steal<py::object>(sum);
    };
    std::vector<PyObject*> indexed;
    if (st.trade_index != nullptr &&
        st.trade_index->trades_of(trades, exchange.ptr(), order_sys_id.ptr(), indexed, writers_only)) {
        // The index gives borrowed pointers, and copying one trade can run code that drops
        // another, so the loop goes over owned objects.
        for (const py::object& trade : walks::snapshot(indexed)) take(trade.ptr());
    } else {
        // Must select what the index would: a missing id counts as None on both sides here and in
        // the index's keys.
        for (py::handle held_trade : walks::dict_values(trades)) {
            PyObject* trade = held_trade.ptr();
            if (!values::equals(field_or_none(trade, keys::ExchangeID), exchange) ||
                !values::equals(field_or_none(trade, keys::OrderSysID), order_sys_id))
                continue;
            take(trade);
        }
    }
    // Leaves before the target is computed, which can itself raise.
    if (py::len(collected) == 0) return result;

    // With VolumeTraded 5 and trades of 2 and 2 the answer is []; a further trade of 1 brings the
    // three copies.
    return values::equals(volume, traded_target(order)) ? collected : result;
}

namespace {

// Leaves writers_only false, so a client's call also sees trades changed in place.
PyObject* trades_of_order_of(TraderSession& st, methods::Args a) { return trades_of_order(st, a[0]).release().ptr(); }

constexpr methods::Row kTradesOfOrderRows[] = {
    {"get_trade_of_order",
     methods::method<trades_of_order_of>,
     {methods::arg("order_id")},
     "Copies of the order's trades once their volumes add up to its traded volume, else []."},
};

}  // namespace

extern const methods::Table trades_of_order_methods{kTradesOfOrderRows};

}  // namespace fxlink::trader::orders
