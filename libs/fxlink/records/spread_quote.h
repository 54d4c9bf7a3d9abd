// The SpreadQuote of a two-leg spread (long the first leg, short the second)
// from the two legs' QuoteRecords: at each of the five levels the spread's ask
// is leg 1's ask minus leg 2's bid and its bid leg 1's bid minus leg 2's ask,
// the last price the difference of the last prices, each taken only when both
// leg prices lie within their own quote's limit prices (bounds included; a
// NaN fails) and NaN otherwise; the volumes are the smaller of the two that
// meet at a level, whatever the prices. Both sessions, the live one and the
// backtest, build their spread quotes here; their forms differ only in the
// spread limit prices and the volume chosen on a tie.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

namespace fxlink::records {

// Which of two volumes "the smaller" is when neither is less than the other
// (equal, or not comparable such as a NaN).
enum class VolumeTie {
    FirstLeg,   // leg 2's volume only when it is strictly less than leg 1's
    SecondLeg,  // leg 1's volume only when it is strictly less than leg 2's
};

struct SpreadForm {
    // Adds the spread's LowerLimitPrice (leg 1's lower limit minus leg 2's
    // upper) and UpperLimitPrice (leg 1's upper minus leg 2's lower) at the
    // end: 23 keys instead of 21. They are formed first.
    bool with_limits;
    VolumeTie tie;
};

// The live session's form: 23 keys, leg 1's volume on a tie.
inline constexpr SpreadForm kLiveSpread{true, VolumeTie::FirstLeg};

// leg1[key1] - leg2[key2] when each price lies within its own quote's limit
// prices, else NaN: the rule of every spread price, also of the last price
// a session gives a combination instrument from its legs' quotes.
pybind11::object leg_price_difference(PyObject* leg1, PyObject* key1, PyObject* leg2, PyObject* key2);

// A new SpreadQuote dict: LastPrice, then per level AskPrice, BidPrice,
// AskVolume, BidVolume, then the limits when the form has them. Values are
// computed in the order last price, asks 1 to 5, bids 1 to 5, ask volumes,
// bid volumes, and each price condition is read left to right, leg 1's lower
// limit first, stopping at its first false part; a key that this reaches and
// a quote lacks raises KeyError. Differences keep the operands' numeric type.
// Neither quote is changed. Raises pybind11::error_already_set.
pybind11::dict spread_quote(PyObject* leg1, PyObject* leg2, const SpreadForm& form);

}  // namespace fxlink::records
