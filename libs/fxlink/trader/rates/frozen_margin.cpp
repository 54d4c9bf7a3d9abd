/*
 * Prices the opening orders for which frozen_total has no kept sum, one instrument group at a
 * time, as an option, a two-leg combination or a future. Futures and combinations settle their
 * rates once per group, options cost each order by itself, and all three run their orders through
 * sum_orders. The locks taken here are released before any quote is queried, so the books may
 * change between steps. Whatever cannot be priced is logged and clears `complete`, which stops
 * frozen_total from keeping a partial sum.
 */
#include "trader/rates/frozen_margin.h"

#include <optional>
#include <string>
#include <vector>

#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/keys/calls.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/rate_records.h"
#include "trader/rates/active_orders.h"
#include "trader/rates/frozen_totals.h"
#include "trader/rates/margin_rules.h"
#include "trader/rates/option_costs.h"
#include "trader/rates/rate_queries.h"
#include "trader/rates/snapshot_queries.h"
#include "trader/rates/unpriced_orders.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

constexpr const char kFrozenMarginWhat[] = "冻结保证金计算";

// Only the zero code is a buy; any other direction takes the sell rates and the seller's margin.
bool is_buy(const PricedOrder& order) {
    return values::equals(priced_field(order.direction, keys::Direction).ptr(), keys::zero_code);
}

// Logs one line per order but leaves `complete` alone, so a caller must clear it as well, or the
// short sum would be kept as the full one.
void leave_out(TraderSession& st, const InstrumentOrders& group, const std::string& reason) {
    for (const PricedOrder& order : group.orders) log_unpriced(st, kFrozenMarginWhat, order, reason);
}

// Sums `per_order` over the group's orders; an order it cannot price is
// left out with a log line, and the sum is then not `complete`.
template <class PerOrder>
double sum_orders(TraderSession& st, const InstrumentOrders& group, bool& complete, PerOrder per_order) {
    double sum = 0.0;
    for (const PricedOrder& order : group.orders) {
        // The try sits inside the loop so that one bad order costs only itself: with orders worth
        // 100, a failure and 50, the sum is 150 and `complete` is false.
        try {
            sum += per_order(order);
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through.
            if (!e.matches(PyExc_Exception)) throw;
            log_unpriced(st, kFrozenMarginWhat, order, boundary::error_text(e));
            complete = false;
        }
    }
    return sum;
}

// Premium for a buy, the seller's margin for a sell, per lot at the order's price.
double option_orders(PyObject* self, TraderSession& st, const InstrumentOrders& group, bool block, bool& complete) {
    return sum_orders(st, group, complete, [&](const PricedOrder& order) {
        py::object price = priced_field(order.limit_price, keys::LimitPrice);
        if (price.is_none()) price = py::int_(0);
        py::object per_lot = is_buy(order) ? records::option_premium(price, group.volume_multiple_value)
                                           : option_margin(self, group.instrument.ptr(), price.ptr(), py::int_(0).ptr(),
                                                           keys::speculation_code, block);
        // Only the volume not yet traded is charged: 3 lots left at 200 per lot freeze 600.
        return priced_number(order.volume_total, keys::VolumeTotal) * per_lot.cast<double>();
    });
}

// With `one_price` set, every order is priced at it and its own limit price is not read; without
// it each order uses its own. The direction picks the by-money and by-volume rates as a pair, so
// both come from the same side.
double priced_orders(TraderSession& st, const InstrumentOrders& group, const MarginRatios& r, double volume_multiple,
                     const std::optional<double>& one_price, bool& complete) {
    return sum_orders(st, group, complete, [&](const PricedOrder& order) {
        const double price = one_price ? *one_price : limit_price_of(order);
        const bool buy = is_buy(order);
        const double per_lot = margin_per_lot(price, volume_multiple, buy ? r.long_by_money : r.short_by_money,
                                              buy ? r.long_by_volume : r.short_by_volume);
        return priced_number(order.volume_total, keys::VolumeTotal) * per_lot;
    });
}

py::object quote_by_query(PyObject* self, const py::object& instrument_id) {
    py::dict i;
    i[py::handle(keys::reqfuncname)] = py::handle(keys::get_quote);
    i[py::handle(keys::InstrumentID)] = instrument_id;
    i[py::handle(keys::wait_return)] = py::bool_(true);
    return quote(self, i.ptr());
}

// The legs' quotes: from the quote book when it holds the combination
// (a leg it lacks by a query), else by three queries, the combination's own
// answer unused. None for a leg whose quote cannot be had.
std::vector<std::optional<LegQuote>> leg_quotes(PyObject* self, TraderSession& st, PyObject* combination,
                                                const std::vector<py::object>& legs) {
    std::vector<std::optional<LegQuote>> quotes(legs.size());
    bool from_book = false;
    {
        // The items found are borrowed references, so they are read into leg quotes before the
        // lock is released; the queries below run after this block.
        DataLock lock(st);
        PyObject* book = st.Quote.ptr();
        const int held = PyDict_Check(book) ? PyDict_Contains(book, combination) : 0;
        if (held < 0) throw py::error_already_set();
        if (held) {
            from_book = true;
            for (std::size_t i = 0; i < legs.size(); ++i) {
                PyObject* q = PyDict_GetItemWithError(book, legs[i].ptr());
                if (q == nullptr && PyErr_Occurred()) throw py::error_already_set();
                if (q != nullptr) quotes[i] = leg_quote_of(q);
            }
        }
    }
    for (std::size_t i = 0; i < legs.size(); ++i) {
        // Legs filled from the book are skipped. A held combination lacking one leg costs one
        // query; a combination not held costs two here and a third below.
        if (quotes[i]) continue;
        py::object q = quote_by_query(self, legs[i]);
        if (!q.is_none()) quotes[i] = leg_quote_of(q.ptr());
    }
    if (!from_book) {
        // Runs last and swallows ordinary failures, since the leg quotes are already settled and a
        // failed combination query must not lose them.
        try {
            quote_by_query(self, py::reinterpret_borrow<py::object>(combination));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // its answer is not used
        }
    }
    return quotes;
}

// Takes references to the details under the lock so that the caller can go through the list even
// if the dict changes. The records themselves are shared, not copied.
std::vector<py::object> combination_details(TraderSession& st) {
    DataLock lock(st);
    py::object book = st.PositionCombineDetailDict;
    PyObject* values = PyDict_Values(book.ptr());
    if (values == nullptr) throw py::error_already_set();
    py::list list = py::reinterpret_steal<py::list>(values);
    std::vector<py::object> out;
    for (py::handle d : list) out.push_back(py::reinterpret_borrow<py::object>(d));
    return out;
}

double combination_orders(PyObject* self, TraderSession& st, const InstrumentOrders& group, bool block,
                          bool& complete) {
    PyObject* id = group.instrument.ptr();
    const std::vector<py::object> legs = records::leg_list(id);
    if (legs.size() != 2) {
        leave_out(st, group, "组合合约不是两腿");
        complete = false;
        return 0.0;
    }
    double volume_multiple = 0.0;
    {
        DataLock lock(st);
        // The record is borrowed from the table, so its VolumeMultiple is read before the lock is
        // released.
        PyObject* record = PyDict_GetItemWithError(st.ProductPropertyDict.ptr(), legs[0].ptr());
        if (record == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (record == nullptr) {
            leave_out(st, group, "第一腿不在合约表中");
            complete = false;
            return 0.0;
        }
        volume_multiple = number_of(record, keys::VolumeMultiple);
    }
    const std::vector<std::optional<LegQuote>> quotes = leg_quotes(self, st, id, legs);
    if (!quotes[0] || !quotes[1]) {
        leave_out(st, group, "无法取得腿行情");
        complete = false;
        return 0.0;
    }
    const double price = combination_price(leg_price(*quotes[0]), leg_price(*quotes[1]));
    // The recorded combination details come first; the first leg's rates are fetched only when
    // these give no ratios, so `block` matters only in that case.
    std::optional<MarginRatios> ratios = combination_detail_ratios(combination_details(st), id);
    if (!ratios) {
        py::dict rates = symbol_margin_rates(self, legs[0].ptr(), block);
        ratios = order_margin_ratios(rates.ptr());
    }
    // All orders share this price and contract size, so on one side only the lots differ: orders
    // with 2 and 3 lots left cost 5 times the per-lot margin.
    return priced_orders(st, group, *ratios, volume_multiple, price, complete);
}

double future_orders(PyObject* self, TraderSession& st, const InstrumentOrders& group, bool block, bool& complete) {
    py::dict rates = symbol_margin_rates(self, group.instrument.ptr(), block);
    return priced_orders(st, group, order_margin_ratios(rates.ptr()), group.volume_multiple, std::nullopt, complete);
}

// The margin of one instrument's orders; `complete` turns false when an
// order or the whole instrument was left out.
double instrument_margin(PyObject* self, TraderSession& st, const std::vector<PricedOrder>& orders, bool block,
                         bool& complete) {
    double total = 0.0;
    for (const InstrumentOrders& group : group_by_instrument(st, orders)) {
        if (!group.listed) {
            leave_out(st, group, kUnlisted);
            complete = false;
            continue;
        }
        // Catches what fails for a group as a whole, such as its rates or quotes; sum_orders has
        // already dealt with single orders. A throw comes before the addition, so the group adds
        // nothing while the others still count.
        try {
            if (group.option)
                total += option_orders(self, st, group, block, complete);
            else if (records::is_combination_id(group.instrument.ptr()))
                total += combination_orders(self, st, group, block, complete);
            else
                total += future_orders(self, st, group, block, complete);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            leave_out(st, group, boundary::error_text(e));
            complete = false;
        }
    }
    return total;
}

}  // namespace

double frozen_margin(PyObject* self, PyObject* instrument_id, bool block) {
    TraderSession& st = required_session_of(self);
    return frozen_total(st, instrument_id, FrozenKind::Margin, block,
                        [&](const std::vector<PricedOrder>& orders, bool& complete) {
                            // frozen_total sets `complete` to true before each call, so the
                            // pricing code only ever clears it. The orders are copies, priced
                            // after frozen_total's own lock scope has ended.
                            return instrument_margin(self, st, orders, block, complete);
                        });
}

namespace {

double frozen_margin_of(PyObject* self, methods::Args a) { return frozen_margin(self, a[0], values::truthy(a[1])); }

constexpr methods::Row kFrozenMarginRows[] = {
    {"get_frozen_margin",
     methods::method<frozen_margin_of>,
     {methods::opt("InstrumentID", ""), methods::opt("block", false)},
     "Margin the active open orders will cost when their volume not yet traded fills."},
};

}  // namespace

extern const methods::Table frozen_margin_methods{kFrozenMarginRows};

}  // namespace fxlink::trader::rates
