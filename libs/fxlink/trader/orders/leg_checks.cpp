/*
 * Checks one leg of an order at a time and answers either a refusal text or nothing. order_legs
 * splits the order into legs; leg_refusal then looks up a leg's contract, prices it from a quote,
 * obtains its rates and position, and hands over to one of two endings. Opening compares the cost
 * with the available funds, closing compares the volume with what is still closable. The
 * OrderContext carries the request and session through all steps, and the first failing step
 * decides the text.
 */
#include "trader/orders/leg_checks.h"

#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/exchange_rules.h"
#include "records/instrument_kind.h"
#include "records/keys/account.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/limit_prices.h"
#include "records/python_numbers.h"
#include "records/rate_records.h"
#include "trader/orders/order_texts.h"
#include "trader/rates/frozen_commission.h"
#include "trader/rates/frozen_margin.h"
#include "trader/rates/frozen_positions.h"
#include "trader/rates/option_costs.h"
#include "trader/rates/rate_queries.h"
#include "trader/rates/snapshot_queries.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

namespace numbers = records::numbers;

std::string order_text(OrderContext& c, const std::string& what, const char* params = ",报单参数:") {
    return order_head() + what + params + printed_request(c.request) + "\n";
}

// An absent key gives an empty object, while a failed lookup, such as one with an unhashable key,
// raises. The result holds its own reference, so it outlives a later change of the book.
py::object entry(PyObject* book, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(book, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

// Python's max(a, b): the first unless the second is larger.
py::object larger_of(const py::object& a, const py::object& b) { return numbers::less(a.ptr(), b.ptr()) ? b : a; }

// Balance - max(PositionProfit, 0) - CurrMargin - max(FrozenMargin, local)
// - max(FrozenCommission, local) - FrozenCash - DeliveryMargin, the account's
// values copied under data_lock.
py::object available_funds(OrderContext& c, double local_margin, double local_commission) {
    py::object balance, profit, current, frozen_margin, frozen_commission, frozen_cash, delivery;
    {
        // All seven values are read under one hold of the lock, so they describe one state of the
        // account; the arithmetic runs after its release.
        DataLock lock(c.st);
        PyObject* account = c.st.AccountDict.ptr();
        balance = required(account, keys::Balance);
        profit = required(account, keys::PositionProfit);
        current = required(account, keys::CurrMargin);
        frozen_margin = required(account, keys::FrozenMargin);
        frozen_commission = required(account, keys::FrozenCommission);
        frozen_cash = required(account, keys::FrozenCash);
        delivery = required(account, keys::DeliveryMargin);
    }
    // With Balance 1000, PositionProfit 50, CurrMargin 200, FrozenMargin 100 against a local 150,
    // FrozenCommission 5 against a local 3, FrozenCash 10 and DeliveryMargin 0, this gives 1000 -
    // 50 - 200 - 150 - 5 - 10 - 0 = 585. A PositionProfit of -50 would subtract 0, not add 50.
    py::object available = numbers::sub(balance, larger_of(profit, py::int_(0)));
    available = numbers::sub(available, current);
    available = numbers::sub(available, larger_of(frozen_margin, py::float_(local_margin)));
    available = numbers::sub(available, larger_of(frozen_commission, py::float_(local_commission)));
    available = numbers::sub(available, frozen_cash);
    return numbers::sub(available, delivery);
}

// The leg's price: the order's own for a limit order of a plain id, else its
// quote's last price within the limit prices, else its pre-settlement price.
py::object leg_price(const OrderContext& c, const py::object& quote) {
    // The price of a combination order belongs to the combination as a whole, so its legs are
    // priced from their own quotes.
    if (!c.price.is_none() && !records::is_combination_id(c.instrument_id.ptr())) return c.price;
    py::object last = required(quote.ptr(), keys::LastPrice);
    if (records::within_limit_prices(quote.ptr(), last.ptr())) return last;
    return required(quote.ptr(), keys::PreSettlementPrice);
}

// U >= ask > bid >= L: both sides quoted within the limits.
bool two_sided(const py::object& quote) {
    py::object upper = required(quote.ptr(), keys::UpperLimitPrice);
    py::object ask = required(quote.ptr(), keys::AskPrice1);
    py::object bid = required(quote.ptr(), keys::BidPrice1);
    py::object lower = required(quote.ptr(), keys::LowerLimitPrice);
    // Touching a limit is accepted, a bid equal to the ask is not: with limits 90 and 110, bid 90
    // and ask 110 pass, while bid 100 and ask 100 fail.
    return numbers::less_equal(ask.ptr(), upper.ptr()) && numbers::less(bid.ptr(), ask.ptr()) &&
           numbers::less_equal(lower.ptr(), bid.ptr());
}

// Two keys to read from the position record, both borrowed, and the refusal text that goes before
// the closable number.
struct Closable {
    PyObject* position;
    PyObject* frozen;
    const char* piece;
};

// The closable volume's keys and text by exchange, side and offset.
Closable closable_keys(bool apart, bool buy, bool close_today) {
    // Buying closes a short position and selling a long one, hence the short keys under buy. Where
    // today's volume is kept apart, each offset other than CloseToday takes the keys of the
    // earlier days' volume; elsewhere close_today plays no part.
    if (apart) {
        if (buy && close_today)
            return {keys::pos_short_today, keys::short_frozen_today, "空头平今仓数量超过可用今持仓量,可用:"};
        if (buy) return {keys::pos_short_his, keys::short_frozen_his, "空头平昨仓数量超过可用昨持仓量,可用:"};
        if (close_today) return {keys::pos_long_today, keys::long_frozen_today, "多头平今仓数量超过可用今持仓量,可用:"};
        return {keys::pos_long_his, keys::long_frozen_his, "多头平昨仓数量超过可用昨持仓量,可用:"};
    }
    if (buy) return {keys::pos_short, keys::short_frozen_today, "空头平仓数量超过可用持仓量,可用:"};
    return {keys::pos_long, keys::long_frozen_today, "多头平仓数量超过可用持仓量,可用:"};
}

// Refuses a close larger than the held volume less its frozen part.
std::optional<std::string> closing_refusal(OrderContext& c, const py::object& leg, const py::object& position,
                                           const py::object& leg_exchange, bool second_leg) {
    // The inequality flips the side for the second leg: a bought combination closes a short
    // position on its first leg and a long one on its second.
    const bool buy = values::equals(c.direction.ptr(), keys::Buy) != second_leg;
    const bool close_today = values::equals(c.offset.ptr(), keys::CloseToday);
    const Closable k = closable_keys(records::keeps_today_apart(leg_exchange.ptr()), buy, close_today);
    py::dict frozen = rates::frozen_position(c.st, leg.ptr());
    py::object held, held_back;
    {
        // The cached record shows the frozen volumes computed now, whatever
        // the outcome.
        DataLock lock(c.st);
        // The update must come before the two reads below, so that held_back is taken from the
        // figures just computed.
        if (PyDict_Update(position.ptr(), frozen.ptr()) < 0) throw py::error_already_set();
        held = required(position.ptr(), k.position);
        held_back = required(position.ptr(), k.frozen);
    }
    py::object closable = numbers::sub(held, held_back);
    // With 10 held and 4 frozen, 6 are closable: an order for 6 passes, one for 7 is refused.
    if (!numbers::less(closable.ptr(), c.volume.ptr())) return std::nullopt;
    return order_text(c, ":" + printed(leg) + k.piece + printed(closable));
}

// Refuses an opening order whose commission plus margin or premium exceeds the available funds.
std::optional<std::string> opening_refusal(OrderContext& c, const py::object& leg, const py::object& price, bool option,
                                           const py::object& multiplier, const py::dict& commission_rates,
                                           const py::object& position, double local_margin, double local_commission) {
    const bool buy = values::equals(c.direction.ptr(), keys::Buy);
    // Price 4000 with multiplier 10 is worth 40000 a lot. A ratio of 0.0001 and a fixed 1 make the
    // commission 40000 * 0.0001 + 1 = 5 a lot, so 10 for two lots.
    py::object value = numbers::mul(price, multiplier);
    py::object per_lot = numbers::add(numbers::mul(value, required(commission_rates.ptr(), keys::OpenRatioByMoney)),
                                      required(commission_rates.ptr(), keys::OpenRatioByVolume));
    py::object commission = numbers::mul(c.volume, per_lot);
    py::object cost_per_lot;
    // An option's buyer pays the premium and its seller puts up margin; for anything else both
    // sides put up margin at the rates of their own side in the position record.
    if (option && buy) {
        cost_per_lot = records::option_premium(price, multiplier);
    } else if (option) {
        py::int_ underlying(0);
        cost_per_lot =
            rates::option_margin(c.self, leg.ptr(), price.ptr(), underlying.ptr(), keys::speculation_code, false);
    } else {
        py::object by_money, by_volume;
        {
            DataLock lock(c.st);
            by_money = required(position.ptr(), buy ? keys::margin_rate_long : keys::margin_rate_short);
            by_volume = required(position.ptr(), buy ? keys::margin_volume_long : keys::margin_volume_short);
        }
        cost_per_lot = numbers::add(numbers::mul(value, by_money), by_volume);
    }
    // Continuing the example, a margin ratio of 0.1 with no fixed part costs 4000 a lot, so two
    // lots need 10 + 8000 = 8010. Exactly 8010 available still passes.
    py::object cost = numbers::add(commission, numbers::mul(c.volume, cost_per_lot));
    py::object available = available_funds(c, local_margin, local_commission);
    if (!numbers::less(available.ptr(), cost.ptr())) return std::nullopt;
    return order_text(c, ":可用资金不足,可用资金:" + printed(available) + ",下单保证金/权利金" + printed(cost),
                      ",下单参数:");
}

}  // namespace

// An order that is no combination is its own single leg; nullopt means the combination id could
// not be split. The order of the legs matters, because leg_refusal treats the second of two as the
// opposite side when closing.
std::optional<std::vector<py::object>> order_legs(const OrderContext& c) {
    if (!c.combination) return std::vector<py::object>{c.instrument_id};
    auto legs = records::combination_legs(c.instrument_id.ptr());
    if (!legs) return std::nullopt;
    return std::vector<py::object>{legs->first, legs->second};
}

// Runs the checks for one leg; nullopt means that nothing spoke against it. `index` counts from 0.
std::optional<std::string> leg_refusal(OrderContext& c, const py::object& leg, std::size_t index,
                                       std::size_t leg_count) {
    py::object record = entry(c.st.ProductPropertyDict.ptr(), leg.ptr());
    if (!record) return order_text(c, ":" + printed(leg) + "不在合约表中,不支持的合约");

    // The quote as get_quote gives it, read in place while the book holds it
    // (the check reads a few of its fields, most orders none).
    const bool czce_combination =
        records::is_combination_id(c.instrument_id.ptr()) && values::equals(c.exchange_id.ptr(), keys::CZCE);
    // Stays true unless a CZCE combination finds a leg without two proper sides. In that case
    // price is never set, so the refusal on both_sides has to come before price is used.
    bool both_sides = true;
    py::object price;
    const auto read = [&](const py::object& quote) {
        if (czce_combination) both_sides = two_sided(quote);
        if (both_sides) price = leg_price(c, quote);
    };
    // When the book yields no quote, one is requested with wait_return set, and the same `read`
    // handles it; None refuses the leg.
    if (!rates::read_book_quote(c.st, leg.ptr(),
                                [&](PyObject* held) { read(py::reinterpret_borrow<py::object>(held)); })) {
        py::dict ask;
        ask[py::handle(keys::InstrumentID)] = leg;
        ask[py::handle(keys::wait_return)] = py::bool_(true);
        py::object quote = rates::quote(c.self, ask.ptr());
        if (quote.is_none()) return order_text(c, ":" + printed(leg) + "未获取到行情,无法检查");
        read(quote);
    }
    if (!both_sides) return order_text(c, ":CZCE的组合合约子合约" + printed(leg) + "双边无报价或停板不允许报单");

    const bool option = records::is_option_code(required(record.ptr(), keys::OptionsType).ptr());
    py::dict commission_rates;
    if (option) {
        py::int_ underlying(0);
        // The margin rates returned here and in the other branch are not kept; only the commission
        // rates are passed on.
        rates::option_margin_rates(c.self, leg.ptr(), price.ptr(), underlying.ptr(), keys::speculation_code, true);
        commission_rates = rates::option_commission_rates(c.self, leg.ptr(), true);
    } else {
        rates::symbol_margin_rates(c.self, leg.ptr(), true);
        commission_rates = rates::symbol_commission_rates(c.self, leg.ptr(), true);
    }
    // Looked up as a Python attribute, so an override of get_position in a subclass is the one
    // called.
    py::object position = py::handle(c.self).attr("get_position")(leg);
    if (!PyDict_Check(position.ptr())) return order_text(c, ":" + printed(leg) + "无持仓记录,无法检查");
    py::str all("");
    // These two sums reach available_funds, where each counts only if it exceeds the account's own
    // frozen figure.
    const double local_margin = rates::frozen_margin(c.self, all.ptr(), true);
    const double local_commission = rates::frozen_commission(c.self, all.ptr(), true);
    py::object multiplier = required(record.ptr(), keys::VolumeMultiple);
    py::object leg_exchange = required(record.ptr(), keys::ExchangeID);

    // Any offset other than Open is handled as a close.
    if (values::equals(c.offset.ptr(), keys::Open))
        return opening_refusal(c, leg, price, option, multiplier, commission_rates, position, local_margin,
                               local_commission);
    // Only the second of two resolved legs closes the other side.
    return closing_refusal(c, leg, position, leg_exchange, leg_count == 2 && index == 1);
}

}  // namespace fxlink::trader::orders
