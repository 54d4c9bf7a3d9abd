/*
 * Prices the untraded volume of active orders one instrument at a time. The getter's arguments go
 * to frozen_total together with a callback; the orders handed to that callback are grouped by
 * instrument, the rates are fetched once for a group, and the group's orders are then priced one
 * by one. An ordinary Python error while fetching rates or pricing an order costs that group or
 * order alone: it is logged, its amount is missing from the sum, and `complete` turns false to
 * tell frozen_total so.
 */
#include "trader/rates/frozen_commission.h"

#include <utility>
#include <vector>

#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/exchange_rules.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "trader/rates/active_orders.h"
#include "trader/rates/commission_rules.h"
#include "trader/rates/frozen_totals.h"
#include "trader/rates/rate_queries.h"
#include "trader/rates/unpriced_orders.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

constexpr const char kWhat[] = "冻结手续费计算";

// The commission rates the orders of `instrument` are priced at: an option's
// own, a combination's first leg's, a future's own. Empty when they cannot be
// had, after logging each order left out.
std::pair<bool, CommissionRates> rates_of(PyObject* self, TraderSession& st, const InstrumentOrders& group,
                                          bool block) {
    PyObject* id = group.instrument.ptr();
    py::object rates;
    if (group.option) {
        rates = option_commission_rates(self, id, block);
    } else if (records::is_combination_id(id)) {
        std::vector<py::object> legs = records::leg_list(id);
        // Tested before legs[0] is touched, so an id that splits into one leg or three ends here
        // with a logged reason and no exception.
        if (legs.size() != 2) {
            for (const PricedOrder& order : group.orders) log_unpriced(st, kWhat, order, "组合合约不是两腿");
            return {false, {}};
        }
        // Checked ahead of the rate getter, so that an unlisted first leg makes no rate query.
        if (!listed(st, legs[0].ptr())) {
            for (const PricedOrder& order : group.orders) log_unpriced(st, kWhat, order, "第一腿不在合约表中");
            return {false, {}};
        }
        rates = symbol_commission_rates(self, legs[0].ptr(), block);
    } else {
        rates = symbol_commission_rates(self, id, block);
    }
    // May raise as the getters above do; the caller's catch covers both alike.
    return {true, read_commission_rates(rates.ptr())};
}

// Untraded volume times the commission of one lot: 3 lots left at 2.5 a lot give 7.5. A field that
// raises ends this order before anything is added to the caller's sum.
double order_commission(const PricedOrder& order, double volume_multiple, const CommissionRates& rates) {
    py::object offset = priced_field(order.offset, keys::CombOffsetFlag);
    py::object exchange = priced_field(order.exchange_id, keys::ExchangeID);
    // An offset equal to neither code leaves both flags false, and frozen_order_pair then treats
    // the order as a close that is not close-today.
    const bool open = values::equals(offset.ptr(), keys::zero_code);
    const bool close_today = values::equals(offset.ptr(), keys::close_today_code);
    const RatePair pair = frozen_order_pair(rates, open, records::keeps_today_apart(exchange.ptr()), close_today);
    const double price = limit_price_of(order);
    const double volume = priced_number(order.volume_total, keys::VolumeTotal);
    return volume * per_lot_commission(price, volume_multiple, pair);
}

// The commission of one instrument's orders; `complete` turns false when an
// order or the whole instrument was left out.
double instrument_commission(PyObject* self, TraderSession& st, const std::vector<PricedOrder>& orders, bool block,
                             bool& complete) {
    double total = 0.0;
    for (InstrumentOrders& group : group_by_instrument(st, orders)) {
        // Settled before any rates are fetched, so an unlisted instrument costs no query.
        if (!group.listed) {
            for (const PricedOrder& order : group.orders) log_unpriced(st, kWhat, order, kUnlisted);
            complete = false;
            continue;
        }
        std::pair<bool, CommissionRates> rates{false, {}};
        try {
            rates = rates_of(self, st, group, block);
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
            // and stop the calculation instead of being logged as a pricing failure.
            if (!e.matches(PyExc_Exception)) throw;
            const std::string reason = boundary::error_text(e);
            for (const PricedOrder& order : group.orders) log_unpriced(st, kWhat, order, reason);
            complete = false;
            continue;
        }
        // rates_of has already logged these orders with its reason; logging here too would report
        // them twice.
        if (!rates.first) {
            complete = false;
            continue;
        }
        // Orders that fail add nothing: with amounts 3, a failure and 5, the group gives 8 and
        // `complete` is false.
        double sum = 0.0;
        for (const PricedOrder& order : group.orders) {
            try {
                sum += order_commission(order, group.volume_multiple, rates.second);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_unpriced(st, kWhat, order, boundary::error_text(e));
                complete = false;
            }
        }
        total += sum;
    }
    return total;
}

}  // namespace

double frozen_commission(PyObject* self, PyObject* instrument_id, bool block) {
    TraderSession& st = required_session_of(self);
    // The callback holds self, st and block by reference, so it may run only while this call lasts
    // and must not be stored.
    return frozen_total(st, instrument_id, FrozenKind::Commission, block,
                        [&](const std::vector<PricedOrder>& orders, bool& complete) {
                            return instrument_commission(self, st, orders, block, complete);
                        });
}

namespace {

double frozen_commission_of(PyObject* self, methods::Args a) {
    // The indexes follow the argument order in the row below; `block` may be any Python value,
    // taken by its truth.
    return frozen_commission(self, a[0], values::truthy(a[1]));
}

constexpr methods::Row kFrozenCommissionRows[] = {
    {"get_frozen_commission",
     methods::method<frozen_commission_of>,
     {methods::opt("InstrumentID", ""), methods::opt("block", false)},
     "Commission the active orders will cost on their volume not yet traded."},
};

}  // namespace

extern const methods::Table frozen_commission_methods{kFrozenCommissionRows};

}  // namespace fxlink::trader::rates
