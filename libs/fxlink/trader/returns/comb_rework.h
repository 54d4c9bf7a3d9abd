// What the combine and the uncombine rework of an accepted combination action
// share: the action's values, the checks that refuse a return before the
// books change, the keys of the details and combination records, and the
// leg margin rates. Everything here runs under data_lock and reads rates
// from the cache only (they are fetched before the lock is taken).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "trader/positions/moved_volume_profits.h"
#include "trader/returns/book_undo.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::returns {

// A return the rework does not apply; `reason` says why (for the log line).
class ReworkRefusal : public std::exception {
public:
    explicit ReworkRefusal(std::string reason) : reason_(std::move(reason)) {}
    const char* what() const noexcept override { return reason_.c_str(); }

private:
    std::string reason_;
};

// One accepted action being applied.
struct CombRework {
    PyObject* self;  // the TraderApi instance
    TraderSession& st;
    PyObject* rsp;  // the return's fields
    positions::ProfitRule profit_rule;
    long long remaining[2];  // action volume left for the first leg (0) and the second leg (1)
    BookUndo undo;
};

// rsp[key], or "" when the return lacks the field.
pybind11::object return_field(PyObject* rsp, PyObject* key);

// A whole number read from a record's field; ReworkRefusal naming `what`
// when it is none (a bool counts as none).
long long whole_field(PyObject* record, PyObject* key, const std::string& what);

// The instrument's ProductPropertyRecord (borrowed), or nullptr.
PyObject* find_instrument(TraderSession& st, PyObject* instrument_id);

// The key of a position detail of the opening trade `record` names:
// InstrumentID + OpenDate + Direction + TradeID + `trade_type`, each as text.
pybind11::str detail_key(PyObject* record, PyObject* trade_type);

// The three rates a leg's margin is priced with.
struct LegRates {
    pybind11::object by_money, by_volume, exchange;
};

// A future leg's rates from the cache (defaults when it holds none) by
// `direction` ("0" long); an option leg's from `detail`'s MarginRateByMoney
// and MarginRateByVolume, the first also as the exchange ratio.
LegRates leg_rates(CombRework& w, PyObject* instrument_id, PyObject* direction, PyObject* detail);

// (OpenPrice * VolumeMultiple * rate by money + rate by volume) * volume, and
// OpenPrice * VolumeMultiple * exchange ratio * volume, as Python computes them.
struct LegMargins {
    pybind11::object margin, exch_margin;
};
LegMargins leg_margins(PyObject* open_price, PyObject* volume_multiple, const LegRates& rates, long long volume);

// record[key] = value, named in the undo journal first.
void write_field(CombRework& w, PyObject* record, PyObject* key, PyObject* value);
void write_field(CombRework& w, PyObject* record, PyObject* key, const pybind11::handle& value);

// book[key] = record, named in the undo journal first.
void store_entry(CombRework& w, PyObject* book, PyObject* key, PyObject* record);

// Moves the profits of `moved` lots from `source` to `destination` by the
// action's exchange rule, both named in the undo journal first.
void move_detail_profits(CombRework& w, PyObject* source, long long source_volume, PyObject* destination,
                         bool destination_is_new, long long moved);

}  // namespace fxlink::trader::returns
