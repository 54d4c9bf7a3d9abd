// Trade commission (get_trade_commission): what the trades of the trade book
// cost in commission, one trade, one instrument's or all. Opens are priced at
// the open rates, SHFE and INE closes by their own flag (close today, other
// closes), and closes elsewhere by the close-today matching against all the
// instrument's trades of the book, on its long and its short side.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

#include "foundation/method_table.h"
#include "trader/rates/commission_rules.h"
#include "trader/rates/fill_ordering.h"

namespace fxlink::trader::orders {
class TradeIndex;
}

namespace fxlink::trader::rates {

class ClosePricing;

// _calculate_trade_commission over `pool` (records of one instrument): the
// side of `direction`/`offset` (same direction and offset, or both
// different), ordered by trade time and id, priced by the matching. The
// integer 0 when the side is empty or a non-empty `trade_id` is not among its
// trades; else a float: the named close's commission, or the sum over the
// side's closes. Raises pybind11::error_already_set for a record lacking a
// field or with a date or time that does not read.
// `ordering` orders the side (a TradeDate or TradeTime held as a number is
// read by its rule).
pybind11::object side_commission(const std::vector<PyObject*>& pool, PyObject* direction, PyObject* offset,
                                 PyObject* trade_id, double volume_multiple, const CommissionRates& rates,
                                 const OrderingRules& ordering = OrderingRules{}, TradeKeyCache* key_cache = nullptr);

// _calculate_trade_commission(trade_s_e, Direction, OffsetFlag, TradeID,
// VolumeMultiple, m): side_commission over the values of the mapping
// `trade_s_e`, at the CommissionRates dict `m`.
pybind11::object calculate_trade_commission(pybind11::handle trade_s_e, pybind11::handle direction,
                                            pybind11::handle offset, pybind11::handle trade_id,
                                            pybind11::handle volume_multiple, pybind11::handle rates,
                                            const OrderingRules& ordering = OrderingRules{});

// What get_trade_commission reads: the trade book and the instrument table,
// the lock guarding them, an instrument's CommissionRates and how the sides'
// trades are ordered. The backtest prices its own book with the same rule.
struct CommissionBooks {
    pybind11::object data_lock;
    pybind11::object trades;       // trade_id -> TradeRecord
    pybind11::object instruments;  // InstrumentID -> ProductPropertyRecord
    // The rates of an instrument (its record given): a dict holding the six
    // CommissionRates keys. Runs without data_lock.
    std::function<pybind11::dict(PyObject* instrument_id, PyObject* record)> rates;
    OrderingRules ordering;
    // The index that follows `trades`, which an instrument's trades are read
    // from when it can answer; none: the book is walked.
    orders::TradeIndex* index = nullptr;
    // The sides' ordering keys kept between pricings; none: read each time.
    TradeKeyCache* key_cache = nullptr;
    // The index read as the session's own writers left it (trade_index.h).
    bool writers_only = false;
    // The sides kept between pricings of closes (close_pricing.h); none:
    // every close walks its side.
    ClosePricing* pricing = nullptr;
};

// get_trade_commission: the commission of the selected trades, rounded to two
// places once at the end (0.0 when none is selected).
double trade_commission(const CommissionBooks& books, PyObject* instrument_id, PyObject* trade_id);

// The trading session's form: `self` is the TraderApi instance; its rate
// getters receive `block`.
double trade_commission(PyObject* self, PyObject* instrument_id, PyObject* trade_id, bool block,
                        bool writers_only = false);

// Rows of get_trade_commission and _calculate_trade_commission (TraderApi).
extern const methods::Table trade_commission_methods;

}  // namespace fxlink::trader::rates
