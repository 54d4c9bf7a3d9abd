// The rate records every session hands out, with their keys in their fixed
// order: MarginRates (futures and option forms), CommissionRates (futures and
// option forms) and FrozenPosition; and the per-lot option premium and
// seller's margin computed from them.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

namespace fxlink::records {

// Key groups, each in its record order (pointers to the interned keys).
using KeyGroup6 = std::array<PyObject* const*, 6>;
using KeyGroup5 = std::array<PyObject* const*, 5>;
using KeyGroup8 = std::array<PyObject* const*, 8>;
using KeyGroup4 = std::array<PyObject* const*, 4>;

// LongMarginRatioByMoney, ShortMarginRatioByMoney, LongMarginRatioByVolume,
// ShortMarginRatioByVolume, LongMarginRatio, ShortMarginRatio.
const KeyGroup6& margin_rate_keys();
// FixedMargin, MiniMargin, Royalty, ExchFixedMargin, ExchMiniMargin.
const KeyGroup5& option_cost_keys();
// OpenRatioByMoney, OpenRatioByVolume, CloseRatioByMoney, CloseRatioByVolume,
// CloseTodayRatioByMoney, CloseTodayRatioByVolume.
const KeyGroup6& commission_keys();
// The six commission keys, then StrikeRatioByMoney, StrikeRatioByVolume.
const KeyGroup8& option_commission_keys();
// short_frozen_today, long_frozen_today, short_frozen_his, long_frozen_his.
const KeyGroup4& frozen_position_keys();

// MarginRates: the six margin-rate keys with the given values.
pybind11::dict margin_rates(const std::array<pybind11::object, 6>& values);
// MarginRates, option form: the five option costs, then the six margin-rate
// keys, each the integer 0.
pybind11::dict option_margin_rates(const std::array<pybind11::object, 5>& costs);
// CommissionRates and its option form.
pybind11::dict commission_rates(const std::array<pybind11::object, 6>& values);
pybind11::dict option_commission_rates(const std::array<pybind11::object, 8>& values);
// FrozenPosition.
pybind11::dict frozen_position(const std::array<pybind11::object, 4>& values);

// A record of `group`'s keys, each read from `source` (a mapping); a missing
// key raises KeyError naming it.
template <std::size_t N>
pybind11::dict copy_group(const std::array<PyObject* const*, N>& group, pybind11::handle source);
// A record of `group`'s keys, each the integer 0.
template <std::size_t N>
pybind11::dict zero_group(const std::array<PyObject* const*, N>& group);

// The premium of one option lot: price × contract multiplier, the price the
// left operand, so a polars expression gives an expression.
pybind11::object option_premium(pybind11::handle price, pybind11::handle multiplier);

// The margin of one sold option lot: the larger of premium + FixedMargin and
// MiniMargin (on equality the sum). When `price` is a polars expression the
// result is the expression max_horizontal([premium + lit(fixed), lit(mini)]).
pybind11::object option_margin(pybind11::handle price, pybind11::handle premium, pybind11::handle fixed_margin,
                               pybind11::handle mini_margin);

}  // namespace fxlink::records
