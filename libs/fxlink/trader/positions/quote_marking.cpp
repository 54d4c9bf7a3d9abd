#include "trader/positions/quote_marking.h"

#include <cstring>

#include "foundation/dict_versions.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/instrument_kind.h"
#include "records/keys/account.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/python_numbers.h"
#include "records/spread_quote.h"
#include "trader/positions/account_figures.h"
#include "trader/positions/book_reads.h"
#include "trader/positions/mark_price.h"
#include "trader/session/answer_routing.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace num = records::numbers;

namespace {

using values::borrowed;

py::object new_float(double value) {
    PyObject* f = PyFloat_FromDouble(value);
    if (f == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

// One operand of a profit: the value, and the same as a double when it
// converts exactly.
struct Operand {
    PyObject* value;
    double x = 0.0;
    bool exact = false;
    bool is_float = false;

    explicit Operand(PyObject* v) : value(v), exact(num::exact_double(v, x)), is_float(num::is_float(v)) {}
    explicit Operand(const DetailNumber& n)
        : value(n.value.ptr()), x(n.as_double), exact(n.exact), is_float(n.is_float) {}
};

// (((a - b) * c) * d) * e with Python's arithmetic; natively when a - b is a
// float difference and the factors convert exactly.
py::object profit(const Operand& a, const Operand& b, const Operand& c, const Operand& d, const Operand& e) {
    if ((a.is_float || b.is_float) && a.exact && b.exact && c.exact && d.exact && e.exact)
        return new_float((((a.x - b.x) * c.x) * d.x) * e.x);
    return num::mul(num::mul(num::mul(num::sub(a.value, b.value), borrowed(c.value)), borrowed(d.value)),
                    borrowed(e.value));
}

// The field's value; KeyError(key) when the detail lacks it, as the plain
// key access would raise.
inline PyObject* need(const py::object& value, PyObject* key) { return needed(value, key).ptr(); }
inline const DetailNumber& need(const DetailNumber& number, PyObject* key) {
    needed(number.value, key);
    return number;
}

// 0 < volume.
inline bool is_open(const DetailNumber& volume) {
    static PyObject* zero = PyLong_FromLong(0);
    if (volume.exact) return 0.0 < volume.as_double;
    return num::less(zero, volume.value.ptr());
}

bool first_volume_exchange(PyObject* exchange_id) {
    return values::equals(exchange_id, keys::DCE) || values::equals(exchange_id, keys::GFEX);
}

// Both exact floats of the same bits (so -0.0 and 0.0 differ, as their
// texts in the files do; a NaN equals the same NaN).
bool same_float(PyObject* held, PyObject* value) {
    if (held == nullptr || !PyFloat_CheckExact(held) || !PyFloat_CheckExact(value)) return false;
    const double a = PyFloat_AS_DOUBLE(held), b = PyFloat_AS_DOUBLE(value);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The four profits of `record`: the long side at `long_mark`, the short side
// at `short_mark`; a side without volume gets NaN.
void mark_record(PyObject* record, PyObject* long_mark, PyObject* short_mark, PyObject* multiple) {
    static PyObject* plus = PyLong_FromLong(1);
    const Operand one(plus), times(multiple), at_long(long_mark), at_short(short_mark);
    py::object nan = borrowed(num::nan());
    py::object pos_long = required(record, keys::pos_long);
    if (num::truth(pos_long.ptr())) {
        const Operand lots(pos_long.ptr());
        py::object open_price = required(record, keys::open_price_long);
        values::dict_set(record, keys::float_profit_long, profit(at_long, Operand(open_price.ptr()), lots, times, one));
        py::object position_price = required(record, keys::position_price_long);
        values::dict_set(record, keys::position_profit_long,
                         profit(at_long, Operand(position_price.ptr()), lots, times, one));
    } else {
        values::dict_set(record, keys::float_profit_long, nan);
        values::dict_set(record, keys::position_profit_long, nan);
    }
    py::object pos_short = required(record, keys::pos_short);
    if (num::truth(pos_short.ptr())) {
        const Operand lots(pos_short.ptr());
        py::object open_price = required(record, keys::open_price_short);
        values::dict_set(record, keys::float_profit_short,
                         profit(Operand(open_price.ptr()), at_short, lots, times, one));
        py::object position_price = required(record, keys::position_price_short);
        values::dict_set(record, keys::position_profit_short,
                         profit(Operand(position_price.ptr()), at_short, lots, times, one));
    } else {
        values::dict_set(record, keys::float_profit_short, nan);
        values::dict_set(record, keys::position_profit_short, nan);
    }
}

// PositionProfitByDate and PositionProfitByTrade of the instrument's details,
// found through the index (checked against the book by the caller).
void mark_details(TraderSession& st, DetailIndex& index, PyObject* instrument_id, PyObject* mark, bool first_volume,
                  PyObject* multiple) {
    py::object zero_float = borrowed(num::zero_float());
    PyObject* volume_key = first_volume ? keys::TimeFirstVolume : keys::Volume;
    const Operand at(mark), times(multiple);
    for (const DetailIndex::Candidate& c : index.candidates(instrument_id)) {
        IndexedDetail& d = index.details()[c.at];
        if (c.compare && !values::equals(need(d.instrument_id, keys::InstrumentID), instrument_id)) continue;
        const DetailNumber& volume = need(first_volume ? d.first_volume : d.volume, volume_key);
        const Operand sign(sign_of_direction(need(d.direction, keys::Direction)));
        PyObject* record = d.record.ptr();
        if (!is_open(volume)) {
            // A closed detail whose profits are the zero already, unchanged
            // since: nothing to write (a day's closed details would each be
            // written twice per quote, and every copy of the book read again).
            if (d.version != 0 && dicts::version_of(record) == d.version &&
                d.profit_by_date.value.ptr() == zero_float.ptr() && d.profit_by_trade.value.ptr() == zero_float.ptr())
                continue;
            const bool keep = DetailIndex::start_writing(d);
            values::dict_set(record, keys::PositionProfitByDate, zero_float);
            values::dict_set(record, keys::PositionProfitByTrade, zero_float);
            index.wrote_profits(d, keep);
            continue;
        }
        const Operand open_price(need(d.open_price, keys::OpenPrice));
        const bool today = values::equals(need(d.open_date, keys::OpenDate), st.TradingDay.ptr());
        const Operand base = today ? open_price : Operand(need(d.last_settlement_price, keys::LastSettlementPrice));
        py::object by_date = profit(at, base, Operand(volume), times, sign);
        py::object by_trade = profit(at, open_price, Operand(volume), times, sign);
        // Profits that the quote leaves as they are (its mark unchanged): a
        // detail unchanged since read keeps them, not written again.
        if (d.version != 0 && dicts::version_of(record) == d.version &&
            same_float(d.profit_by_date.value.ptr(), by_date.ptr()) &&
            same_float(d.profit_by_trade.value.ptr(), by_trade.ptr()))
            continue;
        const bool keep = DetailIndex::start_writing(d);
        values::dict_set(record, keys::PositionProfitByDate, by_date);
        values::dict_set(record, keys::PositionProfitByTrade, by_trade);
        index.wrote_profits(d, keep);
    }
}

// The price an option detail is valued at: its instrument's last price when
// it lies within the quote's limits, else the detail's SettlementPrice.
py::object option_price(TraderSession& st, const IndexedDetail& detail) {
    py::object last = quoted_option_price(st, detail.instrument_id.ptr());
    return last ? last : borrowed(need(detail.settlement_price.value, keys::SettlementPrice));
}

// The account's option value, position profit and float profit from every
// detail with Volume > 0, in the book's order (the settled ones have none),
// then the balances and ratios derived from them.
void mark_account(TraderSession& st, DetailIndex& index) {
    num::Sum option_value(num::zero_float()), position_profit(num::zero_float()), float_profit(num::zero_float());
    for (std::size_t at : index.open()) {
        IndexedDetail& d = index.details()[at];
        index.refresh(d);  // the marked details were just written
        if (!is_open(need(d.volume, keys::Volume))) continue;
        need(d.instrument_id, keys::InstrumentID);
        // A detail of an instrument the table lacks counts as a non-option
        // detail with the profits it holds.
        PyObject* instrument = nullptr;
        if (index.kind_of(st, d, instrument) != InstrumentKind::Option) {
            add_number(position_profit, need(d.profit_by_date, keys::PositionProfitByDate));
            add_number(float_profit, need(d.profit_by_trade, keys::PositionProfitByTrade));
            continue;
        }
        py::object multiple = required(instrument, keys::VolumeMultiple);
        py::object price = option_price(st, d);
        py::handle sign(sign_of_direction(need(d.direction, keys::Direction)));
        py::object lots = num::mul(d.volume.value, multiple);
        option_value.add(num::mul(num::mul(lots, price), sign));
        float_profit.add(
            num::mul(num::mul(lots, num::sub(price, borrowed(need(d.open_price.value, keys::OpenPrice)))), sign));
    }

    PyObject* account = st.AccountDict.ptr();
    py::object option = option_value.result();
    values::dict_set(account, keys::option_value, option);
    values::dict_set(account, keys::OptionValue, option);
    values::dict_set(account, keys::PositionProfit, position_profit.result());
    values::dict_set(account, keys::float_profit, float_profit.result());
    derive_account_figures(account);
}

}  // namespace

void mark_to_quote(TraderSession& st, DetailIndex& index, PyObject* quote, PyObject* volume_multiple) {
    py::object instrument_id = required(quote, keys::InstrumentID);
    PyObject* id = instrument_id.ptr();
    py::object record = entry_of(st.Position.ptr(), id);
    if (!record) return;
    py::object instrument = entry_of(st.ProductPropertyDict.ptr(), id);
    if (!instrument) return;
    index.check(st);

    if (records::is_combination_id(id)) {
        auto legs = records::combination_legs(id);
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
            const bool first_volume = first_volume_exchange(required(quote, keys::ExchangeID).ptr());
            mark_details(st, index, id, mark.ptr(), first_volume, volume_multiple);
        }
    }
    mark_account(st, index);

    py::dict positions;
    positions[instrument_id] = record;
    push_copy(st, keys::pos, positions.ptr());
    push_copy(st, keys::account, st.AccountDict.ptr());
}

}  // namespace fxlink::trader::positions
