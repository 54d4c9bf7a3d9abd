// One pass per quote, holding data_lock: the quote is dropped when it
// repeats the cached one (the 23 compared fields equal; a NaN equals
// nothing) or names an instrument the table cannot price; otherwise it gets
// price_decs, ins_class and AveragePrice, joins the cache, refreshes the
// last prices of cached spreads it is a leg of, marks its position record
// and the account, and on a new trading day moves every record's today lots
// into history, re-rates its margins and adds a result row. The pushes of a
// pass (pos, account, quote, spread quotes) are copied under the lock (a
// quote that nothing else holds is its own copy) and put after it is
// released, in that order.
#include "backtest/quote_thread.h"

#include <string>

#include "backtest/account_figures.h"
#include "backtest/answer_routing.h"
#include "backtest/frozen_funds.h"
#include "backtest/mapping_access.h"
#include "backtest/method_calls.h"
#include "backtest/result_rows.h"
#include "foundation/held_lock.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/book_levels.h"
#include "records/combination_ids.h"
#include "records/deep_copy.h"
#include "records/instrument_kind.h"
#include "records/keys/account.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/keys/session.h"
#include "records/python_numbers.h"
#include "records/quote_fields.h"
#include "records/record_fields.h"
#include "records/spread_quote.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace num = records::numbers;
using records::combination_legs;
using records::is_combination_id;

// The backtest's spread quote carries no limit prices; on equal volumes it
// takes leg 1's.
constexpr records::SpreadForm kBacktestSpread{false, records::VolumeTie::FirstLeg};

// What a quote of one instrument needs of the instrument table.
struct Constants {
    py::object multiple, price_decs, ins_class;
    py::object leg1, leg2;  // empty for an instrument that is no spread
};

void log_dropped(BacktestSession& st, PyObject* id, const std::string& why) {
    py::set dropped = st.dropped_quote_ids;
    if (holds(dropped, id)) return;
    dropped.add(id);
    session_log(st, stamps::long_form() + " -回测行情丢弃:" + values::text_of(id) + why + "\n");
}

// The constants of `id`, from the table once and then from the session's
// cache; false (the quote dropped, logged once) when the instrument, or a
// spread's leg 1, is not in the table or a spread id names no two legs.
bool constants_of(BacktestSession& st, PyObject* id, Constants& out) {
    if (PyObject* known = dict_get(st.quote_constants, id)) {
        out = {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(known, 0)),
               py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(known, 1)),
               py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(known, 2)), py::object(), py::object()};
        if (PyTuple_GET_ITEM(known, 3) != Py_None) {
            out.leg1 = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(known, 3));
            out.leg2 = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(known, 4));
        }
        return true;
    }
    PyObject* own = dict_get(st.ProductPropertyDict, id);
    if (own == nullptr) {
        log_dropped(st, id, "不在合约表中");
        return false;
    }
    PyObject* source = own;
    Constants c;
    if (records::is_combination_id(id)) {
        auto legs = records::combination_legs(id);
        if (!legs) {
            log_dropped(st, id, "不能拆分为两腿");
            return false;
        }
        source = dict_get(st.ProductPropertyDict, legs->first.ptr());
        if (source == nullptr) {
            log_dropped(st, id, "的第一腿" + values::text_of(legs->first) + "不在合约表中");
            return false;
        }
        c.leg1 = legs->first;
        c.leg2 = legs->second;
    }
    c.multiple = item(source, keys::VolumeMultiple);
    const long decimals = records::price_decimals(item(source, keys::PriceTick).ptr(), records::TickText::AsGiven);
    if (decimals < 0) throw py::error_already_set();
    c.price_decs = py::int_(decimals);
    c.ins_class = py::reinterpret_borrow<py::object>(records::option_class(item(own, keys::OptionsType).ptr()));
    py::tuple entry = py::make_tuple(c.multiple, c.price_decs, c.ins_class, c.leg1 ? c.leg1 : py::none(),
                                     c.leg2 ? c.leg2 : py::none());
    if (PyDict_SetItem(st.quote_constants.ptr(), id, entry.ptr()) < 0) throw py::error_already_set();
    out = c;
    return true;
}

// True when the quote repeats the cached one: datetime, LastPrice, Volume and
// the four fields of each book level all equal (a NaN equals nothing).
bool unchanged(PyObject* quote, PyObject* cached) {
    for (PyObject* key : {keys::datetime, keys::LastPrice, keys::Volume})
        if (!num::equal(item(quote, key).ptr(), item(cached, key).ptr())) return false;
    const records::BookLevelKeys& k = records::book_level_keys();
    for (std::size_t n = 0; n < records::kBookLevels; ++n)
        for (PyObject* key : {k.ask_price[n], k.bid_price[n], k.ask_volume[n], k.bid_volume[n]})
            if (!num::equal(item(quote, key).ptr(), item(cached, key).ptr())) return false;
    return true;
}

bool held(py::handle record, PyObject* volume_key) { return num::truth(item(record, volume_key).ptr()); }

// (price - base) * volume * multiple for the long side, (base - price) * ...
// for the short side, left to right.
py::object side_profit(py::handle price, py::handle base, py::handle volume, py::handle multiple, bool long_side) {
    py::object difference = long_side ? num::sub(price, base) : num::sub(base, price);
    return num::mul(num::mul(difference, volume), multiple);
}

// Marks one side of the record at `price`: float and position profit, NaN
// when the side holds no lots.
void mark_side(py::handle record, py::handle price, py::handle multiple, bool long_side) {
    PyObject* volume_key = long_side ? keys::pos_long : keys::pos_short;
    PyObject* float_key = long_side ? keys::float_profit_long : keys::float_profit_short;
    PyObject* position_key = long_side ? keys::position_profit_long : keys::position_profit_short;
    if (!held(record, volume_key)) {
        set_item(record, float_key, num::nan());
        set_item(record, position_key, num::nan());
        return;
    }
    py::object volume = item(record, volume_key);
    py::object open = item(record, long_side ? keys::open_price_long : keys::open_price_short);
    py::object position = item(record, long_side ? keys::position_price_long : keys::position_price_short);
    py::object float_profit = side_profit(price, open, volume, multiple, long_side);
    py::object position_profit = side_profit(price, position, volume, multiple, long_side);
    set_item(record, float_key, float_profit);
    set_item(record, position_key, position_profit);
}

// The margin of one side at its open price, written to margin_X when the
// side holds lots; 0.0 (margin_X kept) otherwise.
py::object rerated_side(py::handle record, py::handle multiple, bool long_side) {
    PyObject* volume_key = long_side ? keys::pos_long : keys::pos_short;
    if (!held(record, volume_key)) return py::float_(0.0);
    py::object margin =
        num::mul(item(record, long_side ? keys::margin_rate_long : keys::margin_rate_short), item(record, volume_key));
    margin = num::mul(margin, item(record, long_side ? keys::open_price_long : keys::open_price_short));
    margin = num::mul(margin, multiple);
    set_item(record, long_side ? keys::margin_long : keys::margin_short, margin);
    return margin;
}

// A new trading day: every record's today lots become earlier lots.
void roll_today_into_history(BacktestSession& st) {
    PyObject* values = PyDict_Values(st.Position.ptr());
    if (values == nullptr) throw py::error_already_set();
    py::list records = py::reinterpret_steal<py::list>(values);
    for (py::handle record : records) {
        for (auto [today, his] : {std::pair{keys::pos_long_today, keys::pos_long_his},
                                  std::pair{keys::pos_short_today, keys::pos_short_his}}) {
            py::object lots = item(record, today);
            if (!num::truth(lots.ptr())) continue;
            set_item(record, his, num::add(item(record, his), lots));
            set_item(record, today, py::int_(0));
        }
    }
}

py::object cached_quote(BacktestSession& st, const py::object& id) {
    return py::reinterpret_borrow<py::object>(dict_get(st.Quote, id.ptr()));
}

// Step 12: the cached spreads that have `id` as a leg and whose other leg is
// cached get their synthetic last price; their ids, in cache order.
py::list refresh_spreads(BacktestSession& st, PyObject* id) {
    py::list refreshed;
    PyObject* ids = PyDict_Keys(st.Quote.ptr());
    if (ids == nullptr) throw py::error_already_set();
    py::list cached_ids = py::reinterpret_steal<py::list>(ids);
    for (py::handle spread_id : cached_ids) {
        if (!records::is_combination_id(spread_id.ptr())) continue;
        auto legs = records::combination_legs(spread_id.ptr());
        if (!legs) continue;
        const bool first = values::equals(legs->first, id), second = values::equals(legs->second, id);
        if (!first && !second) continue;
        py::object leg1 = cached_quote(st, legs->first), leg2 = cached_quote(st, legs->second);
        if (!leg1 || !leg2) continue;
        py::object spread = cached_quote(st, py::reinterpret_borrow<py::object>(spread_id));
        set_item(spread, keys::LastPrice,
                 records::leg_price_difference(leg1.ptr(), keys::LastPrice, leg2.ptr(), keys::LastPrice));
        refreshed.append(spread_id);
    }
    return refreshed;
}

// A deep copy of the Account record, as copy.deepcopy gives it.
py::object account_copy(BacktestSession& st) {
    PyObject* copied = records::record_deep_copy(st.AccountDict.ptr());
    if (copied == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copied);
}

void quote_pass(BacktestSession& st, PyObject* quote, PushBatch& pushes) {
    py::object id = item(quote, keys::InstrumentID);
    py::object day = item(quote, keys::TradingDay);
    st.TradingDay = day;
    if (!st.is_login.load()) return;
    if (holds(st.UnsubQuote, id.ptr())) return;
    PyObject* cached = dict_get(st.Quote, id.ptr());
    if (cached != nullptr && unchanged(quote, cached)) return;
    Constants c;
    if (!constants_of(st, id.ptr(), c)) return;

    py::object leg1_quote, leg2_quote;
    if (c.leg1) {
        leg1_quote = cached_quote(st, c.leg1);
        leg2_quote = cached_quote(st, c.leg2);
        if (leg1_quote && leg2_quote)
            set_item(
                quote, keys::LastPrice,
                records::leg_price_difference(leg1_quote.ptr(), keys::LastPrice, leg2_quote.ptr(), keys::LastPrice));
    }
    set_item(quote, keys::price_decs, c.price_decs);
    set_item(quote, keys::ins_class, c.ins_class);
    PyObject* average =
        records::average_price(item(quote, keys::Volume).ptr(), item(quote, keys::Turnover).ptr(), c.multiple.ptr());
    if (average == nullptr) throw py::error_already_set();
    set_item(quote, keys::AveragePrice, py::reinterpret_steal<py::object>(average));
    if (values::is_none_or_empty_text(item(quote, keys::UpdateTime).ptr()))
        set_item(quote, keys::UpdateTime, py::str(stamps::local_time("%H:%M:%S")));

    if (cached == nullptr) {
        if (PyDict_SetItem(st.Quote.ptr(), id.ptr(), quote) < 0) throw py::error_already_set();
    } else if (PyDict_Update(cached, quote) < 0) {
        throw py::error_already_set();
    }
    py::list spreads = c.leg1 ? py::list() : refresh_spreads(st, id.ptr());

    PyObject* record = dict_get(st.Position, id.ptr());
    if (record != nullptr) {
        py::object P = py::reinterpret_borrow<py::object>(record);
        if (!c.leg1) {
            py::object last = item(quote, keys::LastPrice);
            const bool within = num::less_equal(last.ptr(), item(quote, keys::UpperLimitPrice).ptr()) &&
                                num::less_equal(item(quote, keys::LowerLimitPrice).ptr(), last.ptr());
            py::object mark = within ? last : item(quote, keys::PreSettlementPrice);
            mark_side(P, mark, c.multiple, true);
            mark_side(P, mark, c.multiple, false);
        } else if (leg1_quote && leg2_quote) {
            py::dict spread = backtest_spread_quote(leg1_quote.ptr(), leg2_quote.ptr());
            mark_side(P, item(spread, keys::BidPrice1), c.multiple, true);
            mark_side(P, item(spread, keys::AskPrice1), c.multiple, false);
        }

        const bool new_day = !values::equals(day, st.quote_day);
        if (new_day) {
            roll_today_into_history(st);
            py::object margin = num::add(rerated_side(P, c.multiple, true), rerated_side(P, c.multiple, false));
            set_item(P, keys::margin, margin);
            py::object margin_total = position_margin(st);
            set_item(fields_of(st.AccountDict), keys::CurrMargin, margin_total);
        }
        sum_position_profits(st);
        settle_balance(st);

        py::dict positions;
        positions[id] = P;
        pushes.push(keys::pos, positions.ptr());
        pushes.push_copy(keys::account, account_copy(st));
        if (new_day) {
            st.quote_day = day;
            py::dict row = day_row(st, quote, day.ptr());
            if (PyList_Append(st.result_data.ptr(), row.ptr()) < 0) throw py::error_already_set();
            draw_row(st, row);
        }
    }

    // A quote that only the caller holds (not cached, nobody else's) and
    // that holds only immutable values is its own deep copy: it is pushed as
    // it is. Otherwise the push copies it.
    if (Py_REFCNT(quote) == 1 && records::is_flat_dict(quote))
        pushes.push_copy(keys::quote, py::reinterpret_borrow<py::object>(quote));
    else
        pushes.push(keys::quote, quote);
    for (py::handle spread_id : spreads) pushes.push(keys::quote, dict_get(st.Quote, spread_id.ptr()));
}

constexpr const char* kFailedPass = "fxlink.backtest.failed_quote_pass";

void drop_failure(PyObject* capsule) { Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetPointer(capsule, kFailedPass))); }

// Raises the error that a failed pass elsewhere left in `capsule`.
[[noreturn]] void raise_failure(PyObject* capsule) {
    auto* error = static_cast<PyObject*>(PyCapsule_GetPointer(capsule, kFailedPass));
    if (error == nullptr) throw py::error_already_set();
    Py_INCREF(error);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), error, PyException_GetTraceback(error));
    throw py::error_already_set();
}

void handle_item(BacktestSession& st, PyObject* item_) {
    if (PyCapsule_CheckExact(item_) && PyCapsule_IsValid(item_, kFailedPass)) raise_failure(item_);
    if (PyDict_Check(item_) && holds(py::handle(item_), keys::backtestfinished)) {
        py::dict marker;
        marker[py::handle(keys::backtestfinished)] = py::handle(keys::backtestfinished);
        marker[py::handle(keys::return_)] = py::handle(Py_True);
        req_back(st, marker.ptr(), Py_True);
        st.end_marker_handled.store(true);
        return;
    }
    pass_quote(st, item_);
}

// Items that arrive before the constructor has finished wait, in arrival
// order, and are handled first once it has. The StopSentinel (which the
// session's stop puts on the channel) ends the thread; so does an error,
// which the WorkThread reports.
PyObject* NewQuote(PyObject* self, Args) {
    BacktestSession* st = session_of(self);
    if (st == nullptr) return nullptr;
    PyObject* result = boundary::call([&]() -> PyObject* {
        return workers::run_when_ready(
            st->quote_queue.ptr(), [&] { return st->is_login.load(); }, [&] { return st->stopping.load(); },
            [&](PyObject* quote) {
                handle_item(*st, quote);
                st->quote_items_done.fetch_add(1);
                st->replay_signal.notify_module();  // the feeder may wait for it
            },
            [&](bool idle) { st->quote_thread_idle.store(idle); });
    });
    st->quote_thread_ended.store(true);
    st->replay_signal.notify();
    return result;
}

PyObject* spread_quote_of(BacktestSession&, Args a) { return backtest_spread_quote(a[0], a[1]).release().ptr(); }

using methods::arg;
using methods::method;

constexpr methods::Row kQuoteThreadRows[] = {
    {"_NewQuote", method<NewQuote>, {}, "backtest quote thread: marks positions and account with each quote"},
    {"spread_price",
     method<spread_quote_of>,
     {arg("quote_leg1"), arg("quote_leg2")},
     "TraderBackTestApi.spread_price(self, quote_leg1: dict, quote_leg2: dict) -> dict\n\n"
     "价差行情: 第一腿减第二腿, 两腿价格均在各自涨跌停之内时取值, 否则为nan; 数量取两腿较小者"},
};

}  // namespace

void pass_quote(BacktestSession& st, PyObject* quote) {
    pass_quote(st, quote, [] {});
}

void pass_quote(BacktestSession& st, PyObject* quote, const std::function<void()>& before_pushes, KeptPushes* kept) {
    PushBatch pushes(st);
    {
        locks::HeldLock lock(st.data_lock);
        quote_pass(st, quote, pushes);
    }
    before_pushes();
    pushes.send(kept);
}

PyObject* failed_pass_item() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "a failed quote pass left no error");
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyObject* capsule = PyCapsule_New(value, kFailedPass, drop_failure);
    if (capsule == nullptr) Py_DECREF(value);
    return capsule;
}

py::dict backtest_spread_quote(PyObject* leg1, PyObject* leg2) {
    return records::spread_quote(leg1, leg2, kBacktestSpread);
}

extern const methods::Table quote_thread_methods{kQuoteThreadRows};

}  // namespace fxlink::backtest
