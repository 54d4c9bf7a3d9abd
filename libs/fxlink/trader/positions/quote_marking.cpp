#include "trader/positions/quote_marking.h"

#include "foundation/values.h"
#include "records/instrument_kind.h"
#include "records/keys.h"
#include "records/python_numbers.h"
#include "records/spread_quote.h"
#include "trader/positions/book_reads.h"
#include "trader/positions/mark_price.h"
#include "trader/responses/combination_legs.h"
#include "trader/session/answer_routing.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace num = records::numbers;

namespace {

py::object borrowed(PyObject* value) { return py::reinterpret_borrow<py::object>(value); }

py::object make_float(double value) {
    PyObject* f = PyFloat_FromDouble(value);
    if (f == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

// (((a - b) * c) * d) * e with Python's arithmetic; natively when a - b is a
// float difference and the factors convert exactly.
py::object profit(PyObject* a, PyObject* b, PyObject* c, PyObject* d, PyObject* e) {
    double x, y, f1, f2, f3;
    if ((num::is_float(a) || num::is_float(b)) && num::exact_double(a, x) && num::exact_double(b, y) &&
        num::exact_double(c, f1) && num::exact_double(d, f2) && num::exact_double(e, f3))
        return make_float((((x - y) * f1) * f2) * f3);
    return num::mul(num::mul(num::mul(num::sub(a, b), borrowed(c)), borrowed(d)), borrowed(e));
}

// A running float sum: natively while every term converts exactly, through
// the number protocol from the first one that does not.
class FloatSum {
public:
    void add(PyObject* term) {
        double t;
        if (!generic_ && num::exact_double(term, t)) {
            value_ += t;
            return;
        }
        if (!generic_) generic_ = make_float(value_);
        generic_ = num::add(generic_.ptr(), term);
    }
    void add(const py::object& term) { add(term.ptr()); }
    py::object result() const { return generic_ ? generic_ : make_float(value_); }

private:
    double value_ = 0.0;
    py::object generic_;
};

// +1 for a buy ("0" or the integer 0), -1 otherwise.
PyObject* direction_sign(PyObject* detail) {
    static PyObject* plus = PyLong_FromLong(1);
    static PyObject* minus = PyLong_FromLong(-1);
    py::object direction = required(detail, keys::Direction);
    PyObject* d = direction.ptr();
    bool buy = false;
    if (PyUnicode_Check(d))
        buy = PyUnicode_Compare(d, keys::zero_code) == 0;
    else if (PyLong_Check(d) && !PyBool_Check(d))
        buy = PyLong_AsLong(d) == 0 && !PyErr_Occurred();
    else
        buy = values::equals(d, keys::zero_code);
    PyErr_Clear();
    return buy ? plus : minus;
}

bool first_volume_exchange(PyObject* exchange_id) {
    return values::equals(exchange_id, keys::DCE) || values::equals(exchange_id, keys::GFEX);
}

void set(PyObject* record, PyObject* key, const py::object& value) {
    if (PyDict_SetItem(record, key, value.ptr()) < 0) throw py::error_already_set();
}

// The four profits of `record`: the long side at `long_mark`, the short side
// at `short_mark`; a side without volume gets NaN.
void mark_record(PyObject* record, PyObject* long_mark, PyObject* short_mark, PyObject* multiple) {
    static PyObject* plus = PyLong_FromLong(1);
    py::object nan = borrowed(num::nan());
    py::object pos_long = required(record, keys::pos_long);
    if (num::truth(pos_long.ptr())) {
        set(record, keys::float_profit_long,
            profit(long_mark, required(record, keys::open_price_long).ptr(), pos_long.ptr(), multiple, plus));
        set(record, keys::position_profit_long,
            profit(long_mark, required(record, keys::position_price_long).ptr(), pos_long.ptr(), multiple, plus));
    } else {
        set(record, keys::float_profit_long, nan);
        set(record, keys::position_profit_long, nan);
    }
    py::object pos_short = required(record, keys::pos_short);
    if (num::truth(pos_short.ptr())) {
        set(record, keys::float_profit_short,
            profit(required(record, keys::open_price_short).ptr(), short_mark, pos_short.ptr(), multiple, plus));
        set(record, keys::position_profit_short,
            profit(required(record, keys::position_price_short).ptr(), short_mark, pos_short.ptr(), multiple, plus));
    } else {
        set(record, keys::float_profit_short, nan);
        set(record, keys::position_profit_short, nan);
    }
}

// PositionProfitByDate and PositionProfitByTrade of the instrument's details.
void mark_details(TraderSession& st, PyObject* instrument_id, PyObject* mark, PyObject* volume_key,
                  PyObject* multiple) {
    static PyObject* zero = PyLong_FromLong(0);
    py::object zero_float = borrowed(num::zero_float());
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(st.PositionDetailDict.ptr(), &pos, &key, &value)) {
        py::object held = borrowed(value);
        PyObject* d = held.ptr();
        if (!values::equals(required(d, keys::InstrumentID), py::handle(instrument_id))) continue;
        py::object volume = required(d, volume_key);
        PyObject* sign = direction_sign(d);
        if (!num::less(zero, volume.ptr())) {
            set(d, keys::PositionProfitByDate, zero_float);
            set(d, keys::PositionProfitByTrade, zero_float);
            continue;
        }
        py::object open_price = required(d, keys::OpenPrice);
        const bool today = values::equals(required(d, keys::OpenDate), st.TradingDay);
        py::object base = today ? open_price : required(d, keys::LastSettlementPrice);
        set(d, keys::PositionProfitByDate, profit(mark, base.ptr(), volume.ptr(), multiple, sign));
        set(d, keys::PositionProfitByTrade, profit(mark, open_price.ptr(), volume.ptr(), multiple, sign));
    }
}

// The price an option detail is valued at: its instrument's last price when
// it lies within the quote's limits, else the detail's SettlementPrice.
py::object option_price(TraderSession& st, PyObject* detail, PyObject* instrument_id) {
    py::object quote = entry_of(st.Quote.ptr(), instrument_id);
    if (quote) {
        py::object last = required(quote.ptr(), keys::LastPrice);
        if (num::within(required(quote.ptr(), keys::LowerLimitPrice).ptr(), last.ptr(),
                        required(quote.ptr(), keys::UpperLimitPrice).ptr()))
            return last;
    }
    return required(detail, keys::SettlementPrice);
}

// The account's option value, position profit and float profit from every
// detail with Volume > 0, then the balances and ratios derived from them.
void mark_account(TraderSession& st) {
    static PyObject* zero = PyLong_FromLong(0);
    FloatSum option_value, position_profit, float_profit;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(st.PositionDetailDict.ptr(), &pos, &key, &value)) {
        py::object held = borrowed(value);
        PyObject* d = held.ptr();
        py::object volume = required(d, keys::Volume);
        if (!num::less(zero, volume.ptr())) continue;
        py::object instrument_id = required(d, keys::InstrumentID);
        // A detail of an instrument the table lacks counts as a non-option
        // detail with the profits it holds.
        py::object instrument = entry_of(st.ProductPropertyDict.ptr(), instrument_id.ptr());
        if (!instrument || !records::is_option(instrument.ptr())) {
            position_profit.add(required(d, keys::PositionProfitByDate));
            float_profit.add(required(d, keys::PositionProfitByTrade));
            continue;
        }
        py::object multiple = required(instrument.ptr(), keys::VolumeMultiple);
        py::object price = option_price(st, d, instrument_id.ptr());
        py::handle sign(direction_sign(d));
        py::object lots = num::mul(volume, multiple);
        option_value.add(num::mul(num::mul(lots, price), sign));
        float_profit.add(num::mul(num::mul(lots, num::sub(price, required(d, keys::OpenPrice))), sign));
    }

    PyObject* account = st.AccountDict.ptr();
    py::object option = option_value.result();
    set(account, keys::option_value, option);
    set(account, keys::OptionValue, option);
    set(account, keys::PositionProfit, position_profit.result());
    set(account, keys::float_profit, float_profit.result());
    py::object profit_now = required(account, keys::PositionProfit);
    py::object balance = num::sub(num::add(num::add(num::add(required(account, keys::static_balance), profit_now),
                                                    required(account, keys::CloseProfit)),
                                           required(account, keys::CashIn)),
                                  required(account, keys::Commission));
    set(account, keys::Balance, balance);
    balance = required(account, keys::Balance);
    py::object zero_float = borrowed(num::zero_float());
    profit_now = required(account, keys::PositionProfit);
    py::object counted_profit = num::less(profit_now.ptr(), zero_float.ptr()) ? zero_float : profit_now;
    py::object available = num::sub(balance, counted_profit);
    for (PyObject* k :
         {keys::CurrMargin, keys::FrozenMargin, keys::FrozenCommission, keys::FrozenCash, keys::DeliveryMargin})
        available = num::sub(available, required(account, k));
    set(account, keys::Available, available);
    set(account, keys::market_balance, num::add(balance, required(account, keys::option_value)));
    py::object market_balance = required(account, keys::market_balance);
    py::object margin = required(account, keys::CurrMargin);
    set(account, keys::risk_ratio, num::not_equal(balance.ptr(), zero) ? num::div(margin, balance) : zero_float);
    set(account, keys::market_risk_ratio,
        num::not_equal(market_balance.ptr(), zero) ? num::div(margin, market_balance) : zero_float);
}

void push(TraderSession& st, PyObject* kind, PyObject* payload) {
    py::object message = py::reinterpret_steal<py::object>(push_message(kind, payload));
    if (!message) throw py::error_already_set();
    req_back(st, message.ptr(), Py_True);
}

}  // namespace

void mark_to_quote(TraderSession& st, PyObject* quote, PyObject* volume_multiple) {
    py::object instrument_id = required(quote, keys::InstrumentID);
    PyObject* id = instrument_id.ptr();
    py::object record = entry_of(st.Position.ptr(), id);
    if (!record) return;
    py::object instrument = entry_of(st.ProductPropertyDict.ptr(), id);
    if (!instrument) return;

    if (responses::is_combination_id(id)) {
        auto legs = responses::combination_legs(id);
        py::object quote1, quote2;
        if (legs) {
            quote1 = entry_of(st.Quote.ptr(), legs->first.ptr());
            quote2 = entry_of(st.Quote.ptr(), legs->second.ptr());
        }
        if (quote1 && quote2) {
            py::dict spread = records::spread_quote(quote1.ptr(), quote2.ptr(), records::kLiveSpread);
            mark_record(record.ptr(), required(spread.ptr(), keys::BidPrice1).ptr(),
                        required(spread.ptr(), keys::AskPrice1).ptr(), volume_multiple);
        }
    } else {
        py::object mark = mark_price(quote);
        mark_record(record.ptr(), mark.ptr(), mark.ptr(), volume_multiple);
        if (!records::is_option(instrument.ptr())) {
            PyObject* volume_key =
                first_volume_exchange(required(quote, keys::ExchangeID).ptr()) ? keys::TimeFirstVolume : keys::Volume;
            mark_details(st, id, mark.ptr(), volume_key, volume_multiple);
        }
    }
    mark_account(st);

    py::dict positions;
    positions[instrument_id] = record;
    push(st, keys::pos, positions.ptr());
    push(st, keys::account, st.AccountDict.ptr());
}

}  // namespace fxlink::trader::positions
