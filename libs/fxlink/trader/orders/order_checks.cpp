#include "trader/orders/order_checks.h"

#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/keys/common.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/limit_prices.h"
#include "records/order_inputs.h"
#include "records/python_numbers.h"
#include "trader/orders/alive_orders.h"
#include "trader/orders/order_codes.h"
#include "trader/orders/order_texts.h"
#include "trader/orders/price_tick.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

namespace numbers = records::numbers;

bool one_of(PyObject* value, std::initializer_list<PyObject*> words) {
    for (PyObject* word : words)
        if (values::equals(value, word)) return true;
    return false;
}

// A (LimitPrice, advanced) pair the request builder has a price mode for.
bool known_price_mode(PyObject* price, PyObject* advanced) {
    if (advanced == Py_None) return true;
    return price != Py_None && (values::is_text(advanced, "FAK") || values::is_text(advanced, "FOK"));
}

py::object quote_value(const OrderContext& c, PyObject* key) { return required(c.quote.ptr(), key); }

// Python's max(a, b) and min(a, b): the first unless the second is larger
// (smaller).
PyObject* larger_number(PyObject* a, PyObject* b) { return numbers::less(a, b) ? b : a; }
PyObject* smaller_number(PyObject* a, PyObject* b) { return numbers::less(b, a) ? b : a; }

// A value the request builder would send as it is, so the front would
// take it: a hedge flag must be one of CTP's codes and a memo a text the wire
// can carry.
std::optional<std::string> sent_value_refusal(const OrderContext& c) {
    py::object hedge = required(c.request, keys::HedgeFlag);
    if (!records::is_hedge_code(hedge.ptr())) return ",HedgeFlag:" + printed(hedge);
    py::object memo = required(c.request, keys::OrderMemo);
    if (!records::wire_text(memo.ptr())) return ",OrderMemo:" + printed(memo);
    return std::nullopt;
}

std::optional<std::string> validation_refusal(const OrderContext& c) {
    PyObject* price = c.price.ptr();
    const bool price_mode = known_price_mode(price, c.advanced.ptr());
    PyObject* volume = c.volume.ptr();
    const bool refused = records::unusable_price(price) || !PyLong_Check(volume) || PyBool_Check(volume) ||
                         !one_of(c.direction.ptr(), {keys::Buy, keys::Sell}) ||
                         !one_of(c.offset.ptr(), {keys::Open, keys::Close, keys::CloseToday}) ||
                         !values::equals(required(c.request, keys::ExchangeID).ptr(), c.exchange_id.ptr()) ||
                         !price_mode;
    std::optional<std::string> sent_value;
    if (!refused) {
        sent_value = sent_value_refusal(c);
        if (!sent_value) return std::nullopt;
    }
    records::OrderInputs inputs;
    inputs.price = c.price;
    inputs.volume = c.volume;
    inputs.min_limit_volume = c.min_limit_volume;
    inputs.max_limit_volume = c.max_limit_volume;
    inputs.min_market_volume = c.min_market_volume;
    inputs.max_market_volume = c.max_market_volume;
    inputs.lower_limit = quote_value(c, keys::LowerLimitPrice);
    inputs.upper_limit = quote_value(c, keys::UpperLimitPrice);
    inputs.tick = c.tick;
    inputs.direction = c.direction;
    inputs.offset = c.offset;
    inputs.exchange_id = c.exchange_id;
    std::string text = records::invalid_input_text(inputs);
    // A price with no price mode would reach CTP without a price type.
    if (!price_mode) text += ",advanced:" + printed(c.advanced);
    if (sent_value) text += *sent_value;
    return text;
}

std::string refusal_with_order(OrderContext& c, const std::string& what) {
    return order_head() + what + ",报单参数:" + printed_request(c.request) + "\n";
}

std::optional<std::string> market_refusal(OrderContext& c) {
    if (c.combination)
        return stamps::long_form() + " -组合合约不支持市价单,报单参数:" + printed_request(c.request) + "\n";
    if (numbers::less(c.max_market_volume.ptr(), c.volume.ptr()))
        return refusal_with_order(c, ":报单数量超过市价单最大下单量,市价单最大下单量:" + printed(c.max_market_volume));
    if (numbers::less(c.volume.ptr(), c.min_market_volume.ptr()))
        return refusal_with_order(c, ":报单数量小于市价单最小下单量,市价单最小下单量:" + printed(c.min_market_volume));
    return std::nullopt;
}

// Neither (U > L and L <= P <= U) nor (P < U and U = L).
bool beyond_limits(const OrderContext& c, PyObject* price) {
    py::object upper = quote_value(c, keys::UpperLimitPrice);
    py::object lower = quote_value(c, keys::LowerLimitPrice);
    if (numbers::less(lower.ptr(), upper.ptr()) && records::within_limit_prices(c.quote.ptr(), price)) return false;
    return !(numbers::less(price, upper.ptr()) && numbers::equal(upper.ptr(), lower.ptr()));
}

// Neither BL = BU nor (BL < BU and max(BL, L) <= P <= min(BU, U)).
bool beyond_band(const OrderContext& c, PyObject* price, PyObject* band_lower, PyObject* band_upper) {
    if (numbers::equal(band_lower, band_upper)) return false;
    if (!numbers::less(band_lower, band_upper)) return true;
    py::object lower = quote_value(c, keys::LowerLimitPrice);
    py::object upper = quote_value(c, keys::UpperLimitPrice);
    return !numbers::within(larger_number(band_lower, lower.ptr()), price, smaller_number(band_upper, upper.ptr()));
}

// The first resting order of the account on the other side that the new
// order would meet at the best price; a resting order without a price (None
// or NaN) meets nothing. The alive orders of the instrument are read in book
// order from the index, under data_lock.
std::optional<std::string> self_trade_refusal(OrderContext& c) {
    const bool sell = values::equals(c.direction.ptr(), keys::Sell);
    py::object best = quote_value(c, sell ? keys::BidPrice1 : keys::AskPrice1);
    PyObject* price = c.price.ptr();
    py::object met;  // the VolumeTotal of the order met
    {
        DataLock lock(c.st);
        const AliveGroup* group = alive_group(c.st, c.instrument_id.ptr());
        for (std::size_t n = 0; group != nullptr && n < group->orders.size(); ++n) {
            const AliveOrder& order = group->orders[n];
            if (!is_code(order.direction.ptr(), sell ? '0' : '1')) continue;
            PyObject* limit = order.limit_price.ptr();
            if (limit == nullptr || limit == Py_None) continue;
            const bool reaches = sell ? numbers::less_equal(price, limit) : numbers::less_equal(limit, price);
            if (!reaches || !numbers::equal(limit, best.ptr())) continue;
            met = required(order.record.ptr(), keys::VolumeTotal);
            break;
        }
    }
    if (!met) return std::nullopt;
    return refusal_with_order(c, std::string(sell ? ":买一价" : ":卖一价") + printed(best) +
                                     "存在未成交的挂单,未成交数量" + printed(met) + ",有自成交可能");
}

std::optional<std::string> limit_refusal(OrderContext& c) {
    PyObject* price = c.price.ptr();
    if (numbers::less(c.max_limit_volume.ptr(), c.volume.ptr()))
        return refusal_with_order(c, ":报单数量超过限价单最大下单量,限价单最大下单量:" + printed(c.max_limit_volume));
    if (numbers::less(c.volume.ptr(), c.min_limit_volume.ptr()))
        return refusal_with_order(c, ":报单数量小于限价单最小下单量,限价单最小下单量:" + printed(c.min_limit_volume));
    py::int_ zero(0);
    if ((!PyLong_Check(price) && !PyFloat_Check(price)) || numbers::less_equal(c.volume.ptr(), zero.ptr()))
        return refusal_with_order(c, ":输入价格或下单数量错误");
    if (beyond_limits(c, price))
        return refusal_with_order(c,
                                  ":报单价格超过停板价范围,涨停价:" + printed(quote_value(c, keys::UpperLimitPrice)) +
                                      ",跌停价:" + printed(quote_value(c, keys::LowerLimitPrice)));
    if (!is_multiple_of_decimal(price, c.tick.ptr()))
        return refusal_with_order(c, ":报单价格不是最小变动价位整数倍,最小变动价位:" + printed(c.tick));
    py::object band_lower = quote_value(c, keys::BandingLowerPrice);
    py::object band_upper = quote_value(c, keys::BandingUpperPrice);
    if (beyond_band(c, price, band_lower.ptr(), band_upper.ptr()))
        return refusal_with_order(
            c, ":报单价格超过上下带价范围,上带价:" + printed(band_upper) + ",下带价:" + printed(band_lower));
    if (c.avoid_self_trade) return self_trade_refusal(c);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> request_refusal(OrderContext& c) {
    if (std::optional<std::string> refused = validation_refusal(c)) return refused;
    return c.price.is_none() ? market_refusal(c) : limit_refusal(c);
}

}  // namespace fxlink::trader::orders
