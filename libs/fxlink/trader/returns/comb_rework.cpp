/*
 * Holds the steps shared by the combine and uncombine reworks: strict field reads, instrument
 * lookup, detail keys, leg pricing and journaled writes. A field that is no usable whole number
 * raises ReworkRefusal, which ends the rework. leg_rates supplies what leg_margins multiplies. The
 * write helpers name their target in w.undo before they touch it, so a change made around them
 * would survive a roll-back.
 */
#include "trader/returns/comb_rework.h"

#include "foundation/values.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/python_numbers.h"
#include "trader/rates/rate_queries.h"
#include "trader/responses/book_records.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::returns {

namespace num = records::numbers;

py::object return_field(PyObject* rsp, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(rsp, key);
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(keys::empty);
    }
    return py::reinterpret_borrow<py::object>(value);
}

long long whole_field(PyObject* record, PyObject* key, const std::string& what) {
    PyObject* value = PyDict_GetItemWithError(record, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // Python's bool is a subclass of int, so True would pass PyLong_Check and be read as 1 without
    // the extra test.
    if (value == nullptr || !PyLong_Check(value) || PyBool_Check(value))
        throw ReworkRefusal(what + "不是整数:" + (value != nullptr ? values::repr_of(value) : std::string("缺失")));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Only the range of long long is checked; zero and negative numbers are returned to the
    // caller.
    if (overflow != 0) throw ReworkRefusal(what + "超出范围:" + values::repr_of(value));
    return n;
}

PyObject* find_instrument(TraderSession& st, PyObject* instrument_id) {
    PyObject* record = PyDict_GetItemWithError(st.ProductPropertyDict.ptr(), instrument_id);
    if (record == nullptr && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // an unhashable id names no instrument
    }
    return record;
}

// The trade type is a separate argument, so the key can name a detail of the same trade under
// another type than the record's own. InstrumentID "A", OpenDate "D", Direction "0", TradeID "7"
// and type "4" give "AD074".
py::str detail_key(PyObject* record, PyObject* trade_type) {
    py::str head =
        responses::joined_fields(record, {keys::InstrumentID, keys::OpenDate, keys::Direction, keys::TradeID});
    return py::str(head + py::str(py::handle(trade_type)));
}

LegRates leg_rates(CombRework& w, PyObject* instrument_id, PyObject* direction, PyObject* detail) {
    LegRates r;
    PyObject* instrument = find_instrument(w.st, instrument_id);
    if (instrument != nullptr && records::is_option(instrument)) {
        r.by_money = required(detail, keys::MarginRateByMoney);
        r.by_volume = required(detail, keys::MarginRateByVolume);
        // Both margins of an option leg use the same money rate, so they differ only by the rate
        // by volume.
        r.exchange = r.by_money;
        return r;
    }
    // The false keeps this from querying while data_lock is held; on_comb_action_return fetches
    // the rates beforehand when it may block.
    py::dict rates = rates::symbol_margin_rates(w.self, instrument_id, false);
    // Any direction other than the zero code is priced with the short rates.
    const bool long_side = values::equals(direction, keys::zero_code);
    r.by_money = required(rates.ptr(), long_side ? keys::LongMarginRatioByMoney : keys::ShortMarginRatioByMoney);
    r.by_volume = required(rates.ptr(), long_side ? keys::LongMarginRatioByVolume : keys::ShortMarginRatioByVolume);
    r.exchange = required(rates.ptr(), long_side ? keys::LongMarginRatio : keys::ShortMarginRatio);
    return r;
}

// The rate by volume is an amount per lot and enters only the first margin. With price 100,
// multiple 10, rates 0.1 and 2, exchange ratio 0.08 and 3 lots, the notional is 1000, the margin
// (100 + 2) * 3 = 306 and the exchange margin 80 * 3 = 240.
LegMargins leg_margins(PyObject* open_price, PyObject* volume_multiple, const LegRates& rates, long long volume) {
    py::int_ n(volume);
    py::object notional = num::mul(open_price, volume_multiple);
    return {num::mul(num::add(num::mul(notional, rates.by_money), rates.by_volume), n),
            num::mul(num::mul(notional, rates.exchange), n)};
}

void write_field(CombRework& w, PyObject* record, PyObject* key, PyObject* value) {
    w.undo.keep_record(record);
    set_key(record, key, value);
}

void write_field(CombRework& w, PyObject* record, PyObject* key, const py::handle& value) {
    write_field(w, record, key, value.ptr());
}

// This journals only which record the key held. Changes to the fields of a record already in the
// book must go through write_field.
void store_entry(CombRework& w, PyObject* book, PyObject* key, PyObject* record) {
    w.undo.keep_entry(book, key);
    if (PyDict_SetItem(book, key, record) < 0) throw py::error_already_set();
}

void move_detail_profits(CombRework& w, PyObject* source, long long source_volume, PyObject* destination,
                         bool destination_is_new, long long moved) {
    // Both records are copied before the move, because undoing only one side would lose profits or
    // count them twice.
    w.undo.keep_record(source);
    w.undo.keep_record(destination);
    positions::move_profits({source, source_volume, destination, destination_is_new, moved}, w.profit_rule);
}

}  // namespace fxlink::trader::returns
