/*
 * Reads the six commission rates from a dict and picks the pair at which an order freezes
 * commission.
 */
#include "trader/rates/commission_rules.h"

#include <pybind11/pybind11.h>

#include "records/keys/rates.h"
#include "records/python_numbers.h"

namespace fxlink::trader::rates {
namespace {

using records::numbers::double_item;

double larger_or_today(double close, double today) { return today >= close ? today : close; }

}  // namespace

CommissionRates read_commission_rates(PyObject* rates) {
    // The keys are read in this order, so the first one missing decides which KeyError is raised.
    CommissionRates r;
    r.open = {double_item(rates, keys::OpenRatioByMoney), double_item(rates, keys::OpenRatioByVolume)};
    r.close = {double_item(rates, keys::CloseRatioByMoney), double_item(rates, keys::CloseRatioByVolume)};
    r.close_today = {double_item(rates, keys::CloseTodayRatioByMoney),
                     double_item(rates, keys::CloseTodayRatioByVolume)};
    return r;
}

RatePair frozen_order_pair(const CommissionRates& rates, bool open, bool keeps_today_apart, bool close_today) {
    if (open) return rates.open;
    if (keeps_today_apart) return close_today ? rates.close_today : rates.close;
    // The result can mix both pairs: close {0.0001, 2} and close-today {0.00005, 3} give {0.0001,
    // 3}.
    return {larger_or_today(rates.close.by_money, rates.close_today.by_money),
            larger_or_today(rates.close.by_volume, rates.close_today.by_volume)};
}

}  // namespace fxlink::trader::rates
