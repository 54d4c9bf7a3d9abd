// The fill of a checked backtest order: in full, at once, at its price. Every
// new value of the position record is computed before any is written. A
// close lowers the side's lots today and earlier by the exchange's rule
// (SHFE and INE as the offset names them, elsewhere earlier lots first), so
// the side's volume stays their sum.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "backtest/account_figures.h"
#include "backtest/frozen_funds.h"
#include "backtest/mapping_access.h"
#include "backtest/order_entry.h"
#include "backtest/position_views.h"
#include "backtest/rate_lookups.h"
#include "backtest/result_rows.h"
#include "foundation/host.h"
#include "foundation/values.h"
#include "records/deep_copy.h"
#include "records/exchange_rules.h"
#include "records/keys/account.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/python_numbers.h"
#include "records/record_fields.h"
#include "trader/orders/order_book_index.h"

// After Python.h, which the headers above include.
#include <datetime.h>

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace num = records::numbers;

// The keys of one side of a position record.
struct SideKeys {
    PyObject *pos, *today, *his, *open_price, *position_price, *position_profit, *float_profit, *margin, *margin_rate;
};

// The initialisers fill SideKeys by position and all its fields have the same type, so a swapped
// pair would still compile and book to the wrong field. Keep both lists in the order of the
// struct.
SideKeys side_keys(bool long_side) {
    if (long_side)
        return {keys::pos_long,          keys::pos_long_today,      keys::pos_long_his,
                keys::open_price_long,   keys::position_price_long, keys::position_profit_long,
                keys::float_profit_long, keys::margin_long,         keys::margin_rate_long};
    return {keys::pos_short,          keys::pos_short_today,      keys::pos_short_his,
            keys::open_price_short,   keys::position_price_short, keys::position_profit_short,
            keys::float_profit_short, keys::margin_short,         keys::margin_rate_short};
}

// New values of the record, written together once all are computed.
struct Changes {
    // Keys are borrowed pointers and must outlive this object; the values are owned here until
    // apply stores them.
    std::vector<std::pair<PyObject*, py::object>> values;
    void set(PyObject* key, py::object value) { values.emplace_back(key, std::move(value)); }
    void apply(py::handle record) const {
        for (const auto& [key, value] : values) set_item(record, key, value);
    }
};

// Profit and win flag of a close, for the order record.
struct CloseResult {
    // An open keeps these defaults, so its order record shows win None and profit 0.0.
    py::object win = py::none();
    py::object profit = py::float_(0.0);
    py::object position_profit_taken, float_profit_taken, close_profit;  // empty for an open
};

// (old * lots + price * volume) / (lots + volume)
py::object averaged(const py::object& old, const py::object& lots, const py::object& price, const py::object& volume) {
    // With 2 lots at 3500 and 1 more at 3530 this is (7000 + 3530) / 3 = 3510.
    return num::div(num::add(num::mul(old, lots), num::mul(price, volume)), num::add(lots, volume));
}

// Queues the changes of an open without touching the record. The new lots go to both the volume
// and today's lots, and the earlier lots stay as they are, which keeps volume = today + earlier.
CloseResult open_side(const py::object& record, const SideKeys& k, const py::object& price, const py::object& volume,
                      const py::object& multiple, const py::object& rate, Changes& changes) {
    py::object lots = item(record, k.pos);
    // Only a side that already holds lots has a price to average with. A flat side starts from the
    // order's price with zero profits, whatever its last holding left behind.
    if (num::truth(lots.ptr())) {
        changes.set(k.open_price, averaged(item(record, k.open_price), lots, price, volume));
        changes.set(k.position_price, averaged(item(record, k.position_price), lots, price, volume));
    } else {
        changes.set(k.open_price, price);
        changes.set(k.position_price, price);
        changes.set(k.position_profit, py::float_(0.0));
        changes.set(k.float_profit, py::float_(0.0));
    }
    changes.set(k.pos, num::add(lots, volume));
    changes.set(k.today, num::add(item(record, k.today), volume));
    // The side's rate is replaced by that of the latest open, while the margin below adds up what
    // each open cost at its own rate.
    changes.set(k.margin_rate, rate);
    // At rate 0.1, 2 lots at 3500 with multiplier 10 add 0.1 * 2 * 3500 * 10 = 7000, to the side's
    // margin and to the record's total alike.
    py::object opening = num::mul(num::mul(num::mul(rate, volume), price), multiple);
    changes.set(k.margin, num::add(item(record, k.margin), opening));
    changes.set(keys::margin, num::add(item(record, keys::margin), opening));
    return CloseResult{};
}

// Works out a close from the record's old values, which stay readable throughout because results
// are only queued in changes. The caller must pass a side with lots, since the volume is divided
// by them; `other` serves only to see whether the opposite side is flat.
CloseResult close_side(const py::object& record, const SideKeys& k, const SideKeys& other, bool long_side,
                       const py::object& price, const py::object& volume, const py::object& multiple,
                       const py::object& exchange, bool close_today, Changes& changes) {
    py::object lots = item(record, k.pos);
    // The closed part of the side. Closing 1 of 4 lots gives 0.25, so a position profit of 400
    // gives up 100 and keeps 300, and a margin of 8000 releases 2000.
    py::object share = num::div(volume, lots);
    CloseResult out;
    out.position_profit_taken = num::mul(item(record, k.position_profit), share);
    out.float_profit_taken = num::mul(item(record, k.float_profit), share);
    py::object position_profit = num::sub(item(record, k.position_profit), out.position_profit_taken);
    py::object float_profit = num::sub(item(record, k.float_profit), out.float_profit_taken);
    py::object margin_taken = num::mul(item(record, k.margin), share);
    py::object side_margin = num::sub(item(record, k.margin), margin_taken);
    py::object margin = num::sub(item(record, keys::margin), margin_taken);
    py::object left = num::sub(lots, volume);

    py::object today = item(record, k.today), his = item(record, k.his);
    // Where today's lots are kept apart, one close takes from one bucket only: CloseToday from
    // today's lots, another close offset from the earlier ones. Nothing spills over, so the chosen
    // bucket must cover the volume.
    if (records::keeps_today_apart(exchange.ptr())) {
        if (close_today)
            today = num::sub(today, volume);
        else
            his = num::sub(his, volume);
    } else {
        // With 3 earlier lots and 2 of today, closing 4 takes all 3 earlier ones and then 4 - 3 =
        // 1 of today's, leaving 0 and 1.
        py::object from_his = num::less(volume.ptr(), his.ptr()) ? volume : his;
        his = num::sub(his, from_his);
        today = num::sub(today, num::sub(volume, from_his));
    }

    // The gain per unit is measured from the average open price, not the position price: a long
    // side earns when the price rose, a short side when it fell. One long lot opened at 3500 and
    // closed at 3520 with multiplier 10 realises 200.
    py::object gain =
        long_side ? num::sub(price, item(record, k.open_price)) : num::sub(item(record, k.open_price), price);
    out.close_profit = num::mul(num::mul(volume, gain), multiple);
    // A close at exactly the open price has gain 0 and counts as -1, not as a win.
    out.win = py::int_(num::less(py::int_(0).ptr(), gain.ptr()) ? 1 : -1);
    out.profit = out.close_profit;

    // A partial close leaves the average open price of the remaining lots unchanged.
    py::object open_price = item(record, k.open_price);
    // An emptied side is set to exact zeros so no rounding residue stays. The total margin is
    // zeroed only if the opposite side is flat too, since it still includes that side's margin.
    // The position price is left, as the next open on a flat side overwrites it.
    if (!num::truth(left.ptr())) {
        open_price = side_margin = position_profit = float_profit = py::float_(0.0);
        if (!num::truth(item(record, other.pos).ptr())) margin = py::float_(0.0);
    }
    changes.set(k.position_profit, position_profit);
    changes.set(k.float_profit, float_profit);
    changes.set(k.margin, side_margin);
    changes.set(keys::margin, margin);
    changes.set(k.pos, left);
    changes.set(k.today, today);
    changes.set(k.his, his);
    changes.set(k.open_price, open_price);
    return out;
}

py::dict mapping(std::initializer_list<std::pair<PyObject*, py::object>> entries) {
    py::dict d;
    for (const auto& [key, value] : entries) d[py::handle(key)] = value;
    return d;
}

// cls().update(entries).to_dict(): made on the new record's field dict when
// the record base's own methods serve (records/record_fields.h). The record
// itself is dropped at once, so a field dict that nothing else holds is
// handed out as the plain map instead of a copy of it.
py::dict record_dict(const py::object& cls, const py::dict& entries) {
    py::object record = cls();
    // A null result means the record's own Python methods have to run, so the call goes through
    // update and to_dict instead.
    PyObject* fields = records::plain_record_fields(record.ptr());
    if (fields == nullptr) return record.attr("update")(entries).attr("to_dict")();
    if (PyDict_GET_SIZE(entries.ptr()) > 0 && PyDict_Update(fields, entries.ptr()) < 0) throw py::error_already_set();
    if (Py_REFCNT(fields) == 1) return py::reinterpret_borrow<py::dict>(fields);  // outlives `record`
    // Something else still holds the field dict. book_fill writes further keys into the returned
    // dict, and without a copy those would show up in that holder too.
    PyObject* copy = PyDict_Copy(fields);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

py::str joined(std::initializer_list<std::string> parts) {
    std::string text;
    // No separator is written while the text is still empty, so empty leading parts vanish: "",
    // "", "7" gives "7", while "7", "12" gives "7_12".
    for (const std::string& part : parts) text += (text.empty() ? "" : "_") + part;
    return py::str(text);
}

bool has_datetime_api() {
    // The import is tried once per process. If it fails, the error is cleared and each later call
    // returns false, which sends times through their own strftime.
    static const bool imported = [] {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) PyErr_Clear();
        return PyDateTimeAPI != nullptr;
    }();
    return imported;
}

// The trade's TradeDate and TradeTime: strftime of the signal quote's
// ctp_datetime with "%Y%m%d" and "%H:%M:%S". An exact datetime of the years
// 1000 to 9999 (four digits, as strftime writes them) is formatted here, the
// same text without the call's cost; any other value goes through its own
// strftime, and one without strftime gives two empty texts.
std::pair<py::object, py::object> trade_date_and_time(const py::object& when) {
    PyObject* w = when.ptr();
    // The API check must come first, because the datetime type check reads through the pointer it
    // sets up. The exact check leaves subclasses, which may override strftime, to the slower path.
    if (has_datetime_api() && PyDateTime_CheckExact(w) && PyDateTime_GET_YEAR(w) >= 1000 &&
        PyDateTime_GET_YEAR(w) <= 9999) {
        char date[16], time[16];
        std::snprintf(date, sizeof date, "%04d%02d%02d", PyDateTime_GET_YEAR(w), PyDateTime_GET_MONTH(w),
                      PyDateTime_GET_DAY(w));
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", PyDateTime_DATE_GET_HOUR(w), PyDateTime_DATE_GET_MINUTE(w),
                      PyDateTime_DATE_GET_SECOND(w));
        return {py::str(date), py::str(time)};
    }
    if (!PyObject_HasAttrString(w, "strftime")) return {py::str(""), py::str("")};
    return {when.attr("strftime")("%Y%m%d"), when.attr("strftime")("%H:%M:%S")};
}

void add_to(py::handle account, PyObject* key, const py::object& amount, bool subtract) {
    py::object now = item(account, key);
    set_item(account, key, subtract ? num::sub(now, amount) : num::add(now, amount));
}

}  // namespace

// Builds the order and trade records, computes the position's changes and the commission, then
// commits them to the position, account, books and result rows. The pushes are added to the
// caller's batch, and the returned map holds the stored order itself, not a copy.
py::dict book_fill(BacktestSession& st, const CheckedOrder& o, PushBatch& pushes) {
    Host& h = host();
    const bool buy = values::is_text(o.direction.ptr(), "Buy");
    const bool open = values::is_text(o.offset.ptr(), "Open");
    const bool close_today = values::is_text(o.offset.ptr(), "CloseToday");
    const std::string r = std::to_string(o.order_ref), n = std::to_string(o.request_id);
    py::str direction_code(buy ? "0" : "1");
    // An offset that is neither Open nor CloseToday gets the code "1".
    py::str offset_code(open ? "0" : close_today ? "3" : "1");
    py::str order_sys_id = joined({r, n});

    py::dict order = record_dict(h.Order, mapping({
                                              {keys::LimitPrice, o.price},
                                              {keys::InstrumentID, o.instrument_id},
                                              {keys::VolumeTotalOriginal, o.volume},
                                              {keys::VolumeTraded, o.volume},
                                              {keys::VolumeTotal, py::int_(0)},
                                              {keys::OrderSysID, order_sys_id},
                                              {keys::OrderStatus, py::str("0")},
                                              {keys::ExchangeID, o.exchange_id},
                                              {keys::OrderRef, py::str(r)},
                                              {keys::trade_price, o.price},
                                              {keys::TradingDay, o.trading_day},
                                              {keys::Direction, direction_code},
                                              {keys::CombOffsetFlag, offset_code},
                                          }));
    // The mapping above sets no FrontID or SessionID, so both come from the new record's own
    // values, and the id can be formed only once that record exists.
    py::str order_id =
        joined({values::text_of(item(order, keys::FrontID)), values::text_of(item(order, keys::SessionID)), r});
    set_item(order, keys::order_id, order_id);
    // For exchange SHFE, order reference 7 and request 12 the id is "SHFE_7_12_12".
    py::str trade_id = joined({values::text_of(o.exchange_id), std::string(py::str(order_sys_id)), n});
    const auto trade_day_time = trade_date_and_time(o.ctp_datetime);
    py::dict trade = record_dict(h.Trade, mapping({
                                              {keys::InstrumentID, o.instrument_id},
                                              {keys::Price, o.price},
                                              {keys::Volume, o.volume},
                                              {keys::Direction, direction_code},
                                              {keys::TradeID, py::str(n)},
                                              {keys::Offset, offset_code},
                                              {keys::trade_id, trade_id},
                                              {keys::OrderSysID, order_sys_id},
                                              {keys::ExchangeID, o.exchange_id},
                                              {keys::TradingDay, o.trading_day},
                                              {keys::OffsetFlag, offset_code},
                                              {keys::TradeDate, trade_day_time.first},
                                              {keys::TradeTime, trade_day_time.second},
                                          }));

    // The position of the order's own instrument (a combination's own record).
    py::object record = position_of(st, o.instrument_id.ptr(), true);
    py::object entry = table_entry(st, o.instrument_id.ptr());
    py::object multiple = item(entry, keys::VolumeMultiple);
    // Buying to open and selling to close act on the long side; selling to open and buying to
    // close act on the short side.
    const bool long_side = buy == open;
    const SideKeys k = side_keys(long_side);
    Changes changes;
    CloseResult outcome =
        open ? open_side(record, k, o.price, o.volume, multiple, item(entry, keys::OpenRatioByMoney), changes)
             : close_side(record, k, side_keys(!long_side), long_side, o.price, o.volume, multiple,
                          item(entry, keys::ExchangeID), close_today, changes);
    // Commission is charged per lot as a share of the contract value plus a fixed amount. For 2
    // lots at 3500, multiplier 10, ratio 0.0001 and 1.0 a lot, it is 2 * (3.5 + 1) = 9.
    py::object commission = num::mul(
        o.volume, num::add(num::mul(num::mul(o.price, multiple), item(o.commission_rates, keys::OpenRatioByMoney)),
                           item(o.commission_rates, keys::OpenRatioByVolume)));
    set_item(order, keys::win, outcome.win);
    set_item(order, keys::profit, outcome.profit);

    // Everything is computed: commit.
    py::handle account = st.AccountDict;
    changes.apply(record);
    // A close moves its share of the open profits out of the account and books the realised gain
    // in CloseProfit. An open has none of these values, and its outcome fields are empty.
    if (!open) {
        add_to(account, keys::PositionProfit, outcome.position_profit_taken, true);
        add_to(account, keys::float_profit, outcome.float_profit_taken, true);
        add_to(account, keys::CloseProfit, outcome.close_profit, false);
    }
    PyObject* stored = dict_get(st.OrderDict, order_id.ptr());
    if (stored == nullptr) {
        // follows is asked before the insert and its answer given to stored afterwards, because
        // the insert itself changes the dict the question is about. Updating an existing order
        // adds no order id, so the index is left alone there.
        const bool indexed = st.order_index->follows(st.OrderDict.ptr());
        set_item(st.OrderDict, order_id.ptr(), order);
        st.order_index->stored(st.OrderDict.ptr(), order_id.ptr(), indexed);
        stored = order.ptr();
    } else if (PyDict_Update(stored, order.ptr()) < 0) {
        throw py::error_already_set();
    }
    py::object stored_order = py::reinterpret_borrow<py::object>(stored);
    set_item(st.TradeDict, trade_id.ptr(), trade);
    // The list is new for each fill and holds the same trade object as TradeDict, so a later
    // change to that trade shows in both.
    py::list trades;
    trades.append(trade);
    set_item(stored_order, keys::trades_list, trades);

    // Must follow changes.apply, so that the margin is taken from the updated position.
    // settle_balance comes after the margin, commission and close profit are written, and so works
    // from the new figures.
    set_item(account, keys::CurrMargin, position_margin(st));
    add_to(account, keys::Commission, commission, false);
    settle_balance(st);

    // The row is made once the account is settled and the stored order carries its win, profit and
    // trades. It joins the list the constructor began with a first row.
    py::dict row = fill_row(st, stored_order.ptr(), o.ctp_datetime.ptr(), o.direction.ptr(), o.offset.ptr());
    if (PyList_Append(st.result_data.ptr(), row.ptr()) < 0) throw py::error_already_set();
    draw_row(st, row);

    pushes.push(keys::pos, mapping({{o.instrument_id.ptr(), record}}).ptr());
    // The account's plain-map form, copied once for the push.
    if (PyObject* fields = records::plain_record_fields(st.AccountDict.ptr()))
        pushes.push_copy(keys::account, records::deep_copied(fields));
    else
        pushes.push(keys::account, st.AccountDict.attr("to_dict")().ptr());
    pushes.push(keys::order, mapping({{order_id.ptr(), stored_order}}).ptr());
    pushes.push(keys::trade, mapping({{trade_id.ptr(), trade}}).ptr());
    // Both books hold the fill by now, so a reader woken by either trigger finds the new entries.
    for (PyObject* trigger : {keys::trade, keys::order}) st.save_data_queue.attr("put_nowait")(py::handle(trigger));
    return mapping({{order_id.ptr(), stored_order}});
}

}  // namespace fxlink::backtest
