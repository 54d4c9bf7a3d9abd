// Combination break-up on close: contracts of a combination leg left without
// their partner by a close move out of the combination into a plain detail
// (the broken-out detail, TradeType "0", of the same instrument, OpenDate,
// Direction and TradeID) with a margin of its own, at the leg instrument's
// own rates and multiplier. On DCE and GFEX the profits stay where they are
// (the leg detail keeps its four fields, a new broken-out detail starts at
// 0.0), so their sums over the details do not change; on CZCE the prorated
// share of each moves with the contracts. Runs inside the closing fill's
// data_lock hold; the rates are read from the cache, which the closing
// procedures fill before they take the lock.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "trader/returns/fill_batch.h"

namespace fxlink::trader::returns {

// The trading session's rates of broken-out contracts: a future's from the
// rate cache by the combination record's direction, an option's from its leg
// detail.
BreakupRates cached_breakup_rates(PyObject* self, PyObject* combination, PyObject* leg, bool option);

// One combination record's break-up: up to `budget` contracts (at most its
// TotalAmt, which must not be 0) move from its leg detail into the
// broken-out detail, rated by the books' break-up rates at the leg
// instrument's multiplier, profits by the exchange's rule; the record keeps
// the rest with its margins prorated. Adds its combination and leg ids to
// `legs_symbols`. Returns the contracts moved.
long long break_up_entry(const FillBooks& books, InstrumentSet& legs_symbols, const FillContext& c,
                         PyObject* combination, long long budget);

// Breaks up to `budget` contracts out of the records of combination `comtrade_id`,
// leg `leg_id`, oldest first; lowers `budget`.
void break_up_leg(Batch& b, const FillContext& c, PyObject* comtrade_id, long long leg_id, long long& budget);

// After a close of one instrument: each combination hit, with the leg id of
// its other leg and the contracts the close took from it, has that other leg
// broken up by those contracts (its own budget).
struct HitCombination {
    pybind11::object comtrade_id;
    long long other_leg = 0;
    long long taken = 0;
};
void break_up_after_plain_close(Batch& b, const FillContext& c, const std::vector<HitCombination>& hits);

// After a spread order's combination closes: each combination listed has its
// leg that holds more combined contracts broken up by the difference.
void break_up_after_spread_close(Batch& b, const FillContext& c, const std::vector<pybind11::object>& comtrade_ids);

}  // namespace fxlink::trader::returns
