// The commission rules shared by the live and the backtest sessions: the
// per-lot commission of a trade or order at a pair of rates, and which pair
// an order or a trade is priced at. They take rates, prices and flags only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::trader::rates {

// A rate by money (a fraction of price × contract size) and one by volume
// (money per lot).
struct RatePair {
    double by_money = 0.0;
    double by_volume = 0.0;
};

// The three pairs of CommissionRates.
struct CommissionRates {
    RatePair open;         // OpenRatioByMoney, OpenRatioByVolume
    RatePair close;        // CloseRatioByMoney, CloseRatioByVolume
    RatePair close_today;  // CloseTodayRatioByMoney, CloseTodayRatioByVolume
};

// The six rates of a CommissionRates dict (option form included). Raises
// pybind11::error_already_set: KeyError for a missing key, TypeError for a
// value that is no number.
CommissionRates read_commission_rates(PyObject* rates);

// price × contract size × rate by money + rate by volume, in that order.
inline double per_lot_commission(double price, double volume_multiple, const RatePair& pair) {
    return price * volume_multiple * pair.by_money + pair.by_volume;
}

// The pair an active order freezes commission at: the open pair for an open;
// on SHFE and INE the close-today pair for a close-today flag and the close
// pair for any other close; elsewhere, part by part, the larger of the close
// and close-today rates (the close-today one on a tie).
RatePair frozen_order_pair(const CommissionRates& rates, bool open, bool keeps_today_apart, bool close_today);

}  // namespace fxlink::trader::rates
