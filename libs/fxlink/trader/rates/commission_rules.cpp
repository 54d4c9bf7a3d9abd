#include "trader/rates/commission_rules.h"

#include <pybind11/pybind11.h>

#include "records/keys.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

double rate(PyObject* rates, PyObject* key) {
    PyObject* value = PyObject_GetItem(rates, key);
    if (value == nullptr) throw py::error_already_set();
    const double number = PyFloat_AsDouble(value);
    Py_DECREF(value);
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

double larger_or_today(double close, double today) { return today >= close ? today : close; }

}  // namespace

CommissionRates read_commission_rates(PyObject* rates) {
    CommissionRates r;
    r.open = {rate(rates, keys::OpenRatioByMoney), rate(rates, keys::OpenRatioByVolume)};
    r.close = {rate(rates, keys::CloseRatioByMoney), rate(rates, keys::CloseRatioByVolume)};
    r.close_today = {rate(rates, keys::CloseTodayRatioByMoney), rate(rates, keys::CloseTodayRatioByVolume)};
    return r;
}

RatePair frozen_order_pair(const CommissionRates& rates, bool open, bool keeps_today_apart, bool close_today) {
    if (open) return rates.open;
    if (keeps_today_apart) return close_today ? rates.close_today : rates.close;
    return {larger_or_today(rates.close.by_money, rates.close_today.by_money),
            larger_or_today(rates.close.by_volume, rates.close_today.by_volume)};
}

}  // namespace fxlink::trader::rates
