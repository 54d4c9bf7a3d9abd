// insert_order of the backtest: the request is validated first (keys,
// direction, offset, a positive whole volume, a price, the signal quote's
// date fields, the instrument and a combination's two legs in the table); a
// price that is NaN or infinite (the limit price, or a market order's check
// price) is refused with the live session's text of invalid input;
// then each instrument checked (a combination's legs, in order) is checked
// for funds on an open and for closable lots on a close. A market order and
// a combination's legs are checked at the instrument's own check price: the
// last price within the limits, else the pre-settlement price; without a
// quote the order is refused. The funds check passes only when the needed
// margin is at most the available funds, so a NaN refuses. Both counters
// rise on every call; a refusal returns its text and books nothing.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backtest/mapping_access.h"
#include "backtest/method_calls.h"
#include "backtest/order_entry.h"
#include "backtest/position_views.h"
#include "backtest/quote_lookup.h"
#include "backtest/rate_lookups.h"
#include "foundation/held_lock.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/exchange_rules.h"
#include "records/instrument_kind.h"
#include "records/keys/account.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/order_inputs.h"
#include "records/python_numbers.h"
#include "records/rate_records.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace num = records::numbers;

// A refused order: the text returned to the caller.
struct Refusal {
    std::string text;
};

std::string request_text(const py::object& request) { return dailylog::shown(request); }

// "<date-time> -报单:<reason>,报单参数:<request>\n"
Refusal refused(const py::object& request, const std::string& reason) {
    return {stamps::long_form() + " -报单:" + reason + ",报单参数:" + request_text(request) + "\n"};
}

bool is_whole_number(PyObject* value) { return PyLong_Check(value) && !PyBool_Check(value); }

bool is_price(PyObject* value) { return PyFloat_Check(value) || is_whole_number(value); }

PyObject* const* const kRequestKeys[] = {&keys::InstrumentID, &keys::ExchangeID, &keys::Direction,    &keys::Offset,
                                         &keys::Volume,       &keys::LimitPrice, &keys::_signal_quote};

// What the request names, once it has proved well-formed.
struct Request {
    py::object id, exchange, direction, offset, volume, limit, signal, trading_day, ctp_datetime;
    bool buy = false, open = false, market = false;
    std::vector<py::object> checked;  // the instruments checked: the id, or a combination's legs
    bool combination = false;
};

std::optional<Refusal> validate(BacktestSession& st, const py::object& request, Request& out) {
    for (PyObject* const* key : kRequestKeys)
        if (!holds(request, *key)) return refused(request, "缺少报单字段" + dailylog::shown(*key));
    out.id = item(request, keys::InstrumentID);
    out.exchange = item(request, keys::ExchangeID);
    out.direction = item(request, keys::Direction);
    out.offset = item(request, keys::Offset);
    out.volume = item(request, keys::Volume);
    out.limit = item(request, keys::LimitPrice);
    out.signal = item(request, keys::_signal_quote);

    if (!values::is_text(out.direction.ptr(), "Buy") && !values::is_text(out.direction.ptr(), "Sell"))
        return refused(request, "买卖方向" + dailylog::shown_repr(out.direction) + "无效,应为'Buy'或'Sell'");
    out.buy = values::is_text(out.direction.ptr(), "Buy");
    if (!values::is_text(out.offset.ptr(), "Open") && !values::is_text(out.offset.ptr(), "Close") &&
        !values::is_text(out.offset.ptr(), "CloseToday"))
        return refused(request,
                       "开平标志" + dailylog::shown_repr(out.offset) + "无效,应为'Open'、'Close'或'CloseToday'");
    out.open = values::is_text(out.offset.ptr(), "Open");
    if (!is_whole_number(out.volume.ptr()) || !num::less(py::int_(0).ptr(), out.volume.ptr()))
        return refused(request, "报单数量" + dailylog::shown_repr(out.volume) + "无效,应为正整数");
    out.market = out.limit.is_none();
    if (!out.market && !is_price(out.limit.ptr()))
        return refused(request, "报单价格" + dailylog::shown_repr(out.limit) + "无效,应为数值或None(市价单)");
    for (PyObject* key : {keys::TradingDay, keys::ctp_datetime}) {
        const int has = PyMapping_Check(out.signal.ptr()) ? PySequence_Contains(out.signal.ptr(), key) : 0;
        if (has < 0) throw py::error_already_set();
        if (has == 0) return refused(request, "信号行情缺少字段" + dailylog::shown(key));
    }
    out.trading_day = item(out.signal, keys::TradingDay);
    out.ctp_datetime = item(out.signal, keys::ctp_datetime);

    PyObject* entry = PyUnicode_Check(out.id.ptr()) ? dict_get(st.ProductPropertyDict, out.id.ptr()) : nullptr;
    if (entry == nullptr) return refused(request, "合约" + dailylog::shown(out.id) + "不在合约表中");
    out.combination = values::is_text(item(entry, keys::ProductClass).ptr(), "3");
    if (!out.combination) {
        out.checked.push_back(out.id);
        return std::nullopt;
    }
    auto legs = records::combination_legs(out.id.ptr());
    if (!legs) return refused(request, "组合合约" + values::text_of(out.id) + "不能拆分为两腿");
    for (const py::str& leg : {legs->first, legs->second}) {
        if (dict_get(st.ProductPropertyDict, leg.ptr()) == nullptr)
            return refused(request,
                           "组合合约" + values::text_of(out.id) + "的腿" + values::text_of(leg) + "不在合约表中");
        out.checked.push_back(leg);
    }
    return std::nullopt;
}

py::object quote_for(BacktestSession& st, const py::object& id) {
    py::dict ask;
    ask[py::handle(keys::InstrumentID)] = id;
    ask[py::handle(keys::wait_return)] = py::handle(Py_True);
    return quote_of(st, ask.ptr());
}

// The last price when within the quote's limits, else the pre-settlement price.
py::object check_price(const py::object& quote) {
    py::object last = item(quote, keys::LastPrice);
    const bool within = num::less_equal(last.ptr(), item(quote, keys::UpperLimitPrice).ptr()) &&
                        num::less_equal(item(quote, keys::LowerLimitPrice).ptr(), last.ptr());
    return within ? last : item(quote, keys::PreSettlementPrice);
}

// The larger of the account's own frozen value and the active orders' one.
py::object larger(const py::object& own, const py::object& orders) {
    return num::less(orders.ptr(), own.ptr()) ? own : orders;
}

py::object available_funds(BacktestSession& st) {
    py::handle account = st.AccountDict;
    // Every order fills at once: no active order holds margin or commission.
    py::object orders_margin = py::float_(0.0), orders_commission = py::float_(0.0);
    py::object profit = item(account, keys::PositionProfit);
    py::object available = num::sub(item(account, keys::Balance),
                                    num::less(profit.ptr(), py::int_(0).ptr()) ? py::object(py::int_(0)) : profit);
    available = num::sub(available, item(account, keys::CurrMargin));
    available = num::sub(available, larger(item(account, keys::FrozenMargin), orders_margin));
    available = num::sub(available, larger(item(account, keys::FrozenCommission), orders_commission));
    available = num::sub(available, item(account, keys::FrozenCash));
    return num::sub(available, item(account, keys::DeliveryMargin));
}

// V * (P * M * rates.OpenRatioByMoney + rates.OpenRatioByVolume): the open
// rates serve closes too.
py::object fee_of(const py::object& volume, const py::object& price, const py::object& multiple,
                  const py::object& rates) {
    py::object per_lot = num::mul(num::mul(price, multiple), item(rates, keys::OpenRatioByMoney));
    per_lot = num::add(per_lot, item(rates, keys::OpenRatioByVolume));
    return num::mul(volume, per_lot);
}

// The close rule of an exchange: SHFE and INE close today's or earlier lots
// as named; elsewhere a close may take any lot of the side.
std::optional<Refusal> closable(const py::object& request, const py::object& id, const py::object& record,
                                const py::object& exchange, bool buy, bool today, const py::object& volume) {
    const char* text;
    py::object lots, frozen;
    if (records::keeps_today_apart(exchange.ptr())) {
        if (buy && today) {
            text = "空头平今仓数量超过可用今持仓量,可用:";
            lots = item(record, keys::pos_short_today);
            frozen = item(record, keys::short_frozen_today);
        } else if (buy) {
            text = "空头平昨仓数量超过可用昨持仓量,可用:";
            lots = item(record, keys::pos_short_his);
            frozen = item(record, keys::short_frozen_his);
        } else if (today) {
            text = "多头平今仓数量超过可用今持仓量,可用:";
            lots = item(record, keys::pos_long_today);
            frozen = item(record, keys::long_frozen_today);
        } else {
            text = "多头平昨仓数量超过可用昨持仓量,可用:";
            lots = item(record, keys::pos_long_his);
            frozen = item(record, keys::long_frozen_his);
        }
    } else if (buy) {
        text = "空头平仓数量超过可用持仓量,可用:";
        lots = item(record, keys::pos_short);
        frozen = item(record, keys::short_frozen_today);
    } else {
        text = "多头平仓数量超过可用持仓量,可用:";
        lots = item(record, keys::pos_long);
        frozen = item(record, keys::long_frozen_today);
    }
    py::object available = num::sub(lots, frozen);
    if (num::less_equal(volume.ptr(), available.ptr())) return std::nullopt;
    return Refusal{stamps::long_form() + " -报单:" + values::text_of(id) + text + values::text_of(available) +
                   ",报单参数:" + request_text(request) + "\n"};
}

// The live session's refusal of a price no order is booked at (NaN or
// infinite): `price` is the limit price, or the market order's check price.
Refusal price_refusal(BacktestSession& st, const Request& r, const py::object& id, const py::object& price,
                      const py::object& quote) {
    records::OrderInputs inputs;
    inputs.price = price;
    inputs.volume = r.volume;
    inputs.direction = r.direction;
    inputs.offset = r.offset;
    records::read_order_inputs(inputs, table_entry(st, id.ptr()).ptr(), quote.ptr());
    return Refusal{records::invalid_input_text(inputs)};
}

std::optional<Refusal> first_refusal(BacktestSession& st, const py::object& request, const Request& r,
                                     CheckedOrder& out) {
    if (r.market && r.combination)
        return Refusal{stamps::long_form() + " -组合合约不支持市价单,报单参数:" + request_text(request) + "\n"};
    if (records::unusable_price(r.limit.ptr())) return price_refusal(st, r, r.id, r.limit, quote_for(st, r.id));
    py::object margin = py::float_(0.0);
    py::object rates;
    py::object fill_price = r.limit;
    for (const py::object& id : r.checked) {
        py::object quote = quote_for(st, id);
        py::object price = r.limit;
        if (r.market || r.combination) {
            if (quote.is_none()) return refused(request, values::text_of(id) + "无行情,无法确定检查价格");
            price = check_price(quote);
        }
        if (r.market) {
            if (records::unusable_price(price.ptr())) return price_refusal(st, r, id, price, quote);
            fill_price = price;
        }
        py::object entry = table_entry(st, id.ptr());
        const bool option = records::is_option(entry.ptr());
        if (option) {
            option_margin_rates(st, id.ptr(), true);
            rates = option_commission_rates(st, id.ptr(), true);
        } else {
            symbol_margin_rates(st, id.ptr());
            rates = symbol_commission_rates(st, id.ptr());
        }
        py::object record = position_of(st, id.ptr(), true);
        py::object multiple = item(entry, keys::VolumeMultiple);
        py::object exchange = item(entry, keys::ExchangeID);

        if (r.open) {
            py::object fee = fee_of(r.volume, price, multiple, rates);
            py::object need;
            if (!option) {
                py::object per_lot = num::mul(num::mul(price, multiple),
                                              item(record, r.buy ? keys::margin_rate_long : keys::margin_rate_short));
                per_lot = num::add(per_lot, item(record, r.buy ? keys::margin_volume_long : keys::margin_volume_short));
                need = num::add(fee, num::mul(r.volume, per_lot));
            } else {
                py::object premium = records::option_premium(price, multiple);
                py::object per_lot = premium;
                if (!r.buy) {
                    py::dict costs = option_margin_rates(st, id.ptr(), false);
                    per_lot = records::option_margin(price, premium, item(costs, keys::FixedMargin),
                                                     item(costs, keys::MiniMargin));
                }
                need = num::add(fee, num::mul(r.volume, per_lot));
            }
            margin = num::add(margin, need);
            py::object available = available_funds(st);
            if (!num::less_equal(margin.ptr(), available.ptr()))
                return Refusal{stamps::long_form() + " -报单:可用资金不足,可用资金:" + values::text_of(available) +
                               ",下单保证金/权利金" + values::text_of(margin) + ",下单参数:" + request_text(request) +
                               "\n"};
        } else {
            py::dict frozen = records::zero_group(records::frozen_position_keys());
            if (PyDict_Update(record.ptr(), frozen.ptr()) < 0) throw py::error_already_set();
            if (auto refusal = closable(request, id, record, exchange, r.buy,
                                        values::is_text(r.offset.ptr(), "CloseToday"), r.volume))
                return refusal;
        }
    }
    // A combination books its own record, which must hold the lots it closes.
    if (!r.open && r.combination) {
        py::object record = position_of(st, r.id.ptr(), true);
        py::object exchange = item(table_entry(st, r.id.ptr()), keys::ExchangeID);
        if (auto refusal = closable(request, r.id, record, exchange, r.buy,
                                    values::is_text(r.offset.ptr(), "CloseToday"), r.volume))
            return refusal;
    }
    out.price = fill_price;
    out.commission_rates = rates;
    return std::nullopt;
}

py::object enter_order(BacktestSession& st, const py::object& request, PushBatch& pushes) {
    set_item(request, keys::wait_return, py::handle(Py_True));
    CheckedOrder order;
    order.order_ref = ++st.OrderRef;
    order.request_id = ++st.nRequestID;
    Request r;
    if (auto refusal = validate(st, request, r)) return py::str(refusal->text);
    quote_for(st, r.id);  // caches the instrument's quote
    if (auto refusal = first_refusal(st, request, r, order)) return py::str(refusal->text);
    order.request = request;
    order.instrument_id = r.id;
    order.exchange_id = r.exchange;
    order.direction = r.direction;
    order.offset = r.offset;
    order.volume = r.volume;
    order.trading_day = r.trading_day;
    order.ctp_datetime = r.ctp_datetime;
    return book_fill(st, order, pushes);
}

PyObject* insert_order(BacktestSession& st, Args a) {
    PushBatch pushes(st);
    py::object result;
    {
        locks::HeldLock lock(st.data_lock);
        result = enter_order(st, py::reinterpret_borrow<py::object>(a[0]), pushes);
    }
    pushes.send();
    return result.release().ptr();
}

constexpr methods::Row kOrderEntryRows[] = {
    {"insert_order",
     methods::method<insert_order>,
     {methods::arg("i")},
     "TraderBackTestApi.insert_order(self, i: dict)\n\n"
     "回测报单: 检查可用资金(开仓)与可平持仓(平仓), 通过后按报单价格(市价单按检查价格)立即全部成交, "
     "返回{order_id: 委托记录}; 未通过时返回原因文本"},
};

}  // namespace

extern const methods::Table order_entry_methods{kOrderEntryRows};

}  // namespace fxlink::backtest
