/*
 * Adds up the remaining volumes of alive closing orders into the four counters of a
 * FrozenPosition. An order counts when it shares a leg with the queried id; which leg they share
 * decides whether its buy holds back shorts or longs, and the exchange and offset flag choose
 * between today and history. Groups of the alive-order index let unrelated instruments be passed
 * over before their orders are walked.
 */
#include "trader/rates/frozen_positions.h"

#include <vector>

#include "foundation/class_registry.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/exchange_rules.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/rate_records.h"
#include "trader/orders/alive_orders.h"
#include "trader/orders/order_codes.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

bool is_one_of(PyObject* value, const char* codes) {
    for (const char* c = codes; *c; ++c)
        if (orders::is_code(value, *c)) return true;
    return false;
}

bool same_id(const py::object& a, const py::object& b) { return values::equals(a.ptr(), b.ptr()); }

// False when either list is empty, so a pass also proves that both have an element 0, which
// frozen_position indexes later.
bool shares_a_leg(const std::vector<py::object>& a, const std::vector<py::object>& b) {
    for (const py::object& x : a)
        for (const py::object& y : b)
            if (same_id(x, y)) return true;
    return false;
}

// `key` must already be in the dict, as the four zero counters are. The addition gives a new
// reference that `held` releases, since PyDict_SetItem takes its own.
void add_volume(const py::dict& frozen, PyObject* key, PyObject* volume) {
    PyObject* sum = PyNumber_Add(PyDict_GetItem(frozen.ptr(), key), volume);
    if (sum == nullptr) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(sum);
    if (PyDict_SetItem(frozen.ptr(), key, sum) < 0) throw py::error_already_set();
}

}  // namespace

py::dict zero_frozen_position() { return records::zero_group(records::frozen_position_keys()); }

py::dict frozen_position(TraderSession& st, PyObject* instrument_id) {
    DataLock lock(st);
    py::dict frozen = zero_frozen_position();
    py::object book = st.OrderDict;
    if (!values::truthy(book)) return frozen;

    const std::vector<py::object> query_legs = records::leg_list(instrument_id);
    const bool query_combination = records::is_combination_id(instrument_id);
    // The alive orders only, from the native index: a finished order freezes nothing, and the day's book may
    // hold tens of thousands of them. The sums are of integer volumes, so the groups' order does not matter.
    for (const orders::AliveGroup& group : orders::alive_groups(st)) {
        // Opening orders hold back no position, so a group made only of them is skipped; a group
        // of 5 orders with 4 opening ones still has one to read.
        if (group.orders.size() == group.open_orders) continue;
        std::vector<py::object> group_legs;
        if (group.instrument_id) {
            group_legs = records::leg_list(group.instrument_id.ptr());
            if (!shares_a_leg(group_legs, query_legs)) continue;
        }
        for (const orders::AliveOrder& alive : group.orders) {
            PyObject* order = alive.record.ptr();
            py::object offset = required(order, keys::CombOffsetFlag);
            if (orders::is_code(offset.ptr(), '0')) continue;
            py::object order_id = required(order, keys::InstrumentID);
            const std::vector<py::object> order_legs =
                group.instrument_id ? group_legs : records::leg_list(order_id.ptr());
            if (!shares_a_leg(order_legs, query_legs)) continue;

            py::object exchange = required(order, keys::ExchangeID);
            const bool apart = records::keeps_today_apart(exchange.ptr());
            // Where the exchange does not keep the two apart, every closing flag counts as today's
            // and the history counters stay 0. Where it does, flag "1" goes to history and "3" to
            // today, and a flag in neither set is passed over.
            const bool today = apart ? is_one_of(offset.ptr(), "2356") : true;
            const bool history = apart && is_one_of(offset.ptr(), "14");

            // Direct means the same id, the same first leg, or two combinations with the same
            // second leg. For a query of the combination a&b, an order on a is direct and one on b
            // is reversed.
            const bool direct =
                values::equals(order_id.ptr(), instrument_id) || same_id(order_legs[0], query_legs[0]) ||
                (query_combination && records::is_combination_id(order_id.ptr()) && order_legs.size() > 1 &&
                 query_legs.size() > 1 && same_id(order_legs[1], query_legs[1]));
            py::object direction = required(order, keys::Direction);
            const bool buy = orders::is_code(direction.ptr(), '0');
            const bool sell = orders::is_code(direction.ptr(), '1');
            // Without this check an order with an unknown direction would be counted as holding
            // back longs.
            if (!buy && !sell) continue;
            // A buy closes shorts, so a direct buy of 3 adds 3 to a short counter; reversed, the
            // same buy adds 3 to a long one.
            const bool short_side = direct ? buy : sell;

            PyObject* key = nullptr;
            if (today)
                key = short_side ? keys::short_frozen_today : keys::long_frozen_today;
            else if (history)
                key = short_side ? keys::short_frozen_his : keys::long_frozen_his;
            if (key == nullptr) continue;
            add_volume(frozen, key, required(order, keys::VolumeTotal).ptr());
        }
    }
    return frozen;
}

namespace {

py::dict frozen_position_of(TraderSession& st, methods::Args a) { return frozen_position(st, a[0]); }

constexpr methods::Row kFrozenPositionRows[] = {
    {"get_frozen_pos",
     methods::method<frozen_position_of>,
     {methods::arg("InstrumentID")},
     "Volumes of the instrument's positions held back by working closing orders."},
};

}  // namespace

extern const methods::Table frozen_position_methods{kFrozenPositionRows};

}  // namespace fxlink::trader::rates
