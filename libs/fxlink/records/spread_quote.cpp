/*
 * Forms a two-leg spread's quote by pairing opposite sides of the legs' books. Prices pass through
 * leg_price_difference, which checks each leg against its own limits, while volumes pass through
 * smaller with no price check. spread_quote computes all values first and then fills the dict, so
 * the order of reading and the order of keys are independent.
 */
#include "records/spread_quote.h"

#include <array>

#include "foundation/values.h"
#include "records/book_levels.h"
#include "records/keys/market_data.h"
#include "records/limit_prices.h"
#include "records/python_numbers.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {}  // namespace

py::object leg_price_difference(PyObject* leg1, PyObject* key1, PyObject* leg2, PyObject* key2) {
    py::object price1 = values::item(leg1, key1);
    // Returns before leg 2's price is read, so a key missing there raises nothing when leg 1
    // already fails.
    if (!within_limit_prices(leg1, price1.ptr())) return py::reinterpret_borrow<py::object>(numbers::nan());
    py::object price2 = values::item(leg2, key2);
    if (!within_limit_prices(leg2, price2.ptr())) return py::reinterpret_borrow<py::object>(numbers::nan());
    return numbers::sub(price1.ptr(), price2.ptr());
}

namespace {

py::object smaller(PyObject* leg1, PyObject* key1, PyObject* leg2, PyObject* key2, VolumeTie tie) {
    py::object first = values::item(leg1, key1);
    py::object second = values::item(leg2, key2);
    // The operands are swapped between the two forms so that a false comparison falls to the
    // preferred leg. For volumes 3 and 3.0, FirstLeg returns 3 and SecondLeg returns 3.0.
    if (tie == VolumeTie::FirstLeg) return numbers::less(second.ptr(), first.ptr()) ? second : first;
    return numbers::less(first.ptr(), second.ptr()) ? first : second;
}

}  // namespace

py::dict spread_quote(PyObject* leg1, PyObject* leg2, const SpreadForm& form) {
    const BookLevelKeys& k = book_level_keys();
    py::object lower, upper;
    if (form.with_limits) {
        // The limits cross because the spread is lowest when leg 1 is at its floor and leg 2 at
        // its ceiling: with both legs limited to 90 and 110, the range is -20 to 20.
        lower = numbers::sub(values::item(leg1, keys::LowerLimitPrice).ptr(),
                             values::item(leg2, keys::UpperLimitPrice).ptr());
        upper = numbers::sub(values::item(leg1, keys::UpperLimitPrice).ptr(),
                             values::item(leg2, keys::LowerLimitPrice).ptr());
    }
    py::object last = leg_price_difference(leg1, keys::LastPrice, leg2, keys::LastPrice);
    std::array<py::object, kBookLevels> ask, bid, ask_volume, bid_volume;
    // Buying the spread buys leg 1 at its ask and sells leg 2 at its bid. The separate loops fix
    // which missing key is reported first, so merging them would change that.
    for (std::size_t n = 0; n < kBookLevels; ++n)
        ask[n] = leg_price_difference(leg1, k.ask_price[n], leg2, k.bid_price[n]);
    for (std::size_t n = 0; n < kBookLevels; ++n)
        bid[n] = leg_price_difference(leg1, k.bid_price[n], leg2, k.ask_price[n]);
    for (std::size_t n = 0; n < kBookLevels; ++n)
        ask_volume[n] = smaller(leg1, k.ask_volume[n], leg2, k.bid_volume[n], form.tie);
    for (std::size_t n = 0; n < kBookLevels; ++n)
        bid_volume[n] = smaller(leg1, k.bid_volume[n], leg2, k.ask_volume[n], form.tie);

    py::dict spread;
    values::dict_set(spread, keys::LastPrice, last);
    for (std::size_t n = 0; n < kBookLevels; ++n) {
        values::dict_set(spread, k.ask_price[n], ask[n]);
        values::dict_set(spread, k.bid_price[n], bid[n]);
        values::dict_set(spread, k.ask_volume[n], ask_volume[n]);
        values::dict_set(spread, k.bid_volume[n], bid_volume[n]);
    }
    if (form.with_limits) {
        values::dict_set(spread, keys::LowerLimitPrice, lower);
        values::dict_set(spread, keys::UpperLimitPrice, upper);
    }
    return spread;
}

}  // namespace fxlink::records
