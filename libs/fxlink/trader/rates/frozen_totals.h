// The kept per-instrument sums of the frozen funds: the margin of an
// instrument's alive open orders and the commission of its alive orders, as
// get_frozen_margin and get_frozen_commission last computed them from the
// group of the alive-order index (trader/orders/alive_orders.h), so that a
// call prices only the instruments whose sums no longer hold.
//
// A kept sum holds while nothing it was computed from has changed: the
// group's generation (an order joined, left, or changed a field it is priced
// by), the instrument table (a record added, replaced or removed) and the
// instrument's own record (rates merged into it, its contract size). A sum
// computed while the instrument's rates were not cached holds only for calls
// that do not block (a blocking call queries them). Combinations are never
// kept (their price follows the legs' quotes and their rates the combination
// details), nor a sum that left an order out (its log line is written on
// every call). Used under data_lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "trader/orders/alive_orders.h"
#include "trader/rates/active_orders.h"
#include "trader/session/session_state.h"

namespace fxlink::trader {

// Sets the session's empty sums (TraderSession::frozen_totals).
void make_frozen_totals(TraderSession& st);

namespace rates {

enum class FrozenKind { Margin = 0, Commission = 1 };

// What a sum is computed from, taken under data_lock just before its orders
// are copied out.
struct FrozenStamp {
    std::uint64_t epoch = 0;  // of the alive-order index
    std::size_t slot = 0;
    std::uint64_t generation = 0;
    std::uint64_t table_version = 0;
    PyObject* record = nullptr;  // the instrument's record (compared and read only while the table is unchanged)
    std::uint64_t record_version = 0;
    bool keepable = false;  // a listed instrument that is no combination
};

FrozenStamp frozen_stamp(TraderSession& st, const orders::AliveGroup& group);

// The group's kept sum when it still holds for a call with `block`.
std::optional<double> kept_sum(TraderSession& st, const orders::AliveGroup& group, FrozenKind kind, bool block);

// Keeps `sum`, computed from the state of `stamp` with nothing left out,
// when nothing it was computed from changed meanwhile. Takes data_lock.
void keep_sum(TraderSession& st, const FrozenStamp& stamp, FrozenKind kind, double sum);

// Prices the orders of one instrument (what is read of them): its sum, with
// `complete` turned false when an order or the instrument was left out.
using PriceOrders = std::function<double(const std::vector<PricedOrder>& orders, bool& complete)>;

// The frozen sum of `kind` over the alive orders of `instrument_id` (every
// instrument when it tests false): the margin counts open orders only. Under
// data_lock each instrument gives its kept sum, or what pricing reads of its
// orders (PricedOrder) with the stamp of their group; after the lock, `price`
// prices them (it may query rates)
// and the sums that left nothing out are kept. The instruments' sums are
// added in the index's order; 0.0 when no order counts.
double frozen_total(TraderSession& st, PyObject* instrument_id, FrozenKind kind, bool block, const PriceOrders& price);

}  // namespace rates
}  // namespace fxlink::trader
