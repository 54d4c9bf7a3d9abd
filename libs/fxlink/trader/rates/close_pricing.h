// A close's commission off SHFE and INE without the day's walk: the
// close-today matching orders a side of the instrument's trades by time and
// prices the named close by the opens and closes before it. A day's trades
// come in time order, so each side is kept as it grows (its trades with the
// volumes opened and closed before each, whether it is still in time
// order): a close just filled, among the last of its side (a fill held back
// for its order is priced after those that came meanwhile), is priced from
// the sums before it, as the walk would price it, while its side stands in
// time order, or while it is the last, sorts after every other trade of its
// side and the side's volumes are whole numbers (the sums are then the
// same in any order); and its trade id is its own. Anything else (a close
// priced long after, two trades of one id, a close that an earlier trade's
// time sorts after, a trade whose fields do not read) is left to the walk.
// Follows the trade index's list of each instrument's trades; under
// data_lock.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <vector>

#include "trader/rates/commission_rules.h"
#include "trader/rates/fill_ordering.h"

namespace fxlink::trader::orders {
class TradeIndex;
}

namespace fxlink::trader::rates {

class ClosePricing {
public:
    ClosePricing();
    ~ClosePricing();
    ClosePricing(const ClosePricing&) = delete;
    ClosePricing& operator=(const ClosePricing&) = delete;

    // The matching part of the commission of the close `named` (the one
    // record of `instrument_id` in `book` whose TradeID is `trade_id`): the
    // long side's price plus the short side's, as the walk over the pool
    // gives them; none when the walk must price it. Raises
    // pybind11::error_already_set only where reading the index does.
    std::optional<double> named_close(orders::TradeIndex& index, PyObject* book, PyObject* instrument_id,
                                      PyObject* trade_id, PyObject* named, bool writers_only, double volume_multiple,
                                      const CommissionRates& rates, const OrderingRules& ordering);

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace fxlink::trader::rates
