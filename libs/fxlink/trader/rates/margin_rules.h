// The margin rules of the frozen margin: which ratios an open order freezes
// margin at, the per-lot futures margin, and how a two-leg combination's open
// order is priced. They take rates, quotes and details only.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace fxlink::trader::rates {

struct MarginRatios {
    double long_by_money = 0.0;
    double short_by_money = 0.0;
    double long_by_volume = 0.0;
    double short_by_volume = 0.0;
};

// The ratios of a MarginRates dict: by money its own two, or, when
// LongMarginRatioByMoney is NaN, LongMarginRatio and ShortMarginRatio (only
// that one key is tested, the choice covers both sides); by volume its own.
// Raises pybind11::error_already_set for a missing key or a value that is no
// number.
MarginRatios order_margin_ratios(PyObject* margin_rates);

// (price × contract size) × ratio by money + amount by volume.
inline double margin_per_lot(double price, double volume_multiple, double by_money, double by_volume) {
    return price * volume_multiple * by_money + by_volume;
}

// A leg's price from its quote: LastPrice when it has traded (Volume > 0),
// else PreSettlementPrice.
struct LegQuote {
    double volume = 0.0;
    double last_price = 0.0;
    double pre_settlement_price = 0.0;
};
LegQuote leg_quote_of(PyObject* quote);
inline double leg_price(const LegQuote& q) { return q.volume > 0 ? q.last_price : q.pre_settlement_price; }

// The combination's price: the larger of its leg prices, the first leg's when
// they are equal.
inline double combination_price(double first_leg, double second_leg) {
    return second_leg > first_leg ? second_leg : first_leg;
}

// The highest MarginRateByMoney and MarginRateByVolume over the combination
// details whose CombInstrumentID is `combination_id` (every leg, both
// directions), for both sides alike; a NaN rate changes nothing. None when no
// detail is of that combination.
std::optional<MarginRatios> combination_detail_ratios(const std::vector<pybind11::object>& details,
                                                      PyObject* combination_id);

}  // namespace fxlink::trader::rates
