// Fill and detail ordering (sort_by_datetime_and_tradeid): trades by trade
// date and time, position details and combination details by opening date,
// ties by trade id (and combination trade id), with a precedence of
// combination types on DCE and GFEX. The keys are kept beside the records,
// never written into them, so other threads reading the same records see
// nothing change; the result holds the very records in their new order.
//
// The rule takes records and a lookup of exchanges only, so the backtest
// orders its own books with it; where its rules differ they are parameters.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/method_table.h"

namespace fxlink::trader::rates {

enum class OrderingMode {
    Trade,        // "trade": TradeDate + TradeTime, then TradeID
    Position,     // "pos": OpenDate, then TradeID
    Combination,  // any other text: [priority,] OpenDate, TradeID, ComTradeID
};

// The mode a `trade_or_pos` argument selects (Python equality with "trade"
// and "pos"). Raises pybind11::error_already_set when the comparison fails.
OrderingMode ordering_mode(PyObject* trade_or_pos);

struct OrderingRules {
    // The DCE/GFEX combination-type priority leads the combination key.
    bool combination_priority = true;
    // A TradeID or ComTradeID that reads as no whole number sorts after the
    // numeric ones, by its blank-stripped text; false: it raises ValueError.
    bool non_numeric_ids_last = true;
    // A TradeDate or TradeTime held as a number is written in decimal first;
    // false: only texts are accepted (TypeError otherwise).
    bool numbers_as_text = false;
};

// The ExchangeID of an instrument (new reference), for the combination
// priority; raises pybind11::error_already_set (KeyError) for one it lacks.
using ExchangeLookup = std::function<pybind11::object(PyObject* instrument_id)>;

// The trade keys of records kept between orderings of the same books, so
// that a close's pricing, which orders its side of the instrument's trades
// every time, reads only the trades changed or added since. A record's key is
// kept while its dict is unchanged (its version tag), for exact dicts whose
// TradeDate, TradeTime and TradeID are exact texts, ints, floats or None. A
// kept record is held; records that only the cache still holds are dropped as
// it grows. With the GIL. An ordering that finds the cache in use (Python
// code that a key's reading ran, ordering again) reads its keys afresh.
class TradeKeyCache {
public:
    TradeKeyCache();
    ~TradeKeyCache();
    TradeKeyCache(const TradeKeyCache&) = delete;
    TradeKeyCache& operator=(const TradeKeyCache&) = delete;

    struct State;
    std::unique_ptr<State> state;
};

// The trade keys of records taken one at a time, in a sequence's order:
// whether the sequence is in key order so far, so that fill_order() would
// keep it as it stands, and whether the last record taken sorts after every
// earlier one (ties in taking order), so that fill_order() would put it
// last whatever the order of the others. With the GIL.
class TradeSequence {
public:
    TradeSequence();
    ~TradeSequence();
    TradeSequence(TradeSequence&&) noexcept;
    TradeSequence& operator=(TradeSequence&&) noexcept;

    // Takes `record` after those taken; raises pybind11::error_already_set
    // as fill_order() does for a record whose key does not read.
    void take(PyObject* record, const OrderingRules& rules);
    bool in_order() const { return in_order_; }
    bool last_at_end() const { return last_at_end_; }

private:
    struct Last;
    std::unique_ptr<Last> last_;
    bool in_order_ = true;
    bool last_at_end_ = true;
};

// The positions of `records` in ascending key order, equal keys in input
// order. Keys are formed record by record in input order; the first record
// whose fields do not fit raises pybind11::error_already_set (a date or time
// not matching "%Y%m%d %H:%M:%S", an OpenDate that is no integer, a
// CombInstrumentID without exactly one blank and one "&", a missing field or
// instrument), and no record is touched. Trade keys come from `cache` where
// one is given and holds them.
std::vector<std::size_t> fill_order(const std::vector<PyObject*>& records, OrderingMode mode,
                                    const OrderingRules& rules, const ExchangeLookup& exchange_of,
                                    TradeKeyCache* cache = nullptr);

// The records of the sequence `data_list` in that order: a new list of the
// very records. Raises pybind11::error_already_set as fill_order does, or
// for a `data_list` that is no sequence.
pybind11::list ordered_records(pybind11::handle data_list, OrderingMode mode, const OrderingRules& rules,
                               const ExchangeLookup& exchange_of);

// Rows of sort_by_datetime_and_tradeid (TraderApi).
extern const methods::Table fill_ordering_methods;

}  // namespace fxlink::trader::rates
