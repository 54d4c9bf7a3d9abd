/*
 * Reads margin ratios and leg quotes out of Python dicts into plain doubles, so that the inline
 * price rules of the header can work without touching Python objects. An ordinary instrument takes
 * its ratios from its MarginRates dict, a combination from its matching detail records. Nothing is
 * cached or locked here.
 */
#include "trader/rates/margin_rules.h"

#include <cmath>

#include "foundation/values.h"
#include "records/keys/combinations.h"
#include "records/keys/market_data.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/python_numbers.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

double number(PyObject* record, PyObject* key) { return records::numbers::double_item(record, key); }

}  // namespace

MarginRatios order_margin_ratios(PyObject* margin_rates) {
    MarginRatios r;
    const double long_money = number(margin_rates, keys::LongMarginRatioByMoney);
    // In the NaN case ShortMarginRatioByMoney is not read at all, whatever it holds.
    if (std::isnan(long_money)) {
        r.long_by_money = number(margin_rates, keys::LongMarginRatio);
        r.short_by_money = number(margin_rates, keys::ShortMarginRatio);
    } else {
        r.long_by_money = long_money;
        r.short_by_money = number(margin_rates, keys::ShortMarginRatioByMoney);
    }
    r.long_by_volume = number(margin_rates, keys::LongMarginRatioByVolume);
    r.short_by_volume = number(margin_rates, keys::ShortMarginRatioByVolume);
    return r;
}

LegQuote leg_quote_of(PyObject* quote) {
    // The values are placed by position, so their order must follow the fields of LegQuote.
    return {number(quote, keys::Volume), number(quote, keys::LastPrice), number(quote, keys::PreSettlementPrice)};
}

std::optional<MarginRatios> combination_detail_ratios(const std::vector<py::object>& details,
                                                      PyObject* combination_id) {
    MarginRatios r;
    bool matched = false;
    for (const py::object& detail : details) {
        // An entry that is no dict, or has no CombInstrumentID, is passed over without an error.
        PyObject* named =
            PyDict_Check(detail.ptr()) ? PyDict_GetItemWithError(detail.ptr(), keys::CombInstrumentID) : nullptr;
        if (named == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (!values::equals(named, combination_id)) continue;
        // Set before the rates are compared, so a combination whose rates are all zero or NaN
        // gives zero ratios, not nullopt.
        matched = true;
        const double by_money = number(detail.ptr(), keys::MarginRateByMoney);
        const double by_volume = number(detail.ptr(), keys::MarginRateByVolume);
        // A comparison with NaN is false, so 0.10, NaN, 0.12 ends at 0.12 on both sides.
        if (by_money > r.long_by_money) r.long_by_money = r.short_by_money = by_money;
        if (by_volume > r.long_by_volume) r.long_by_volume = r.short_by_volume = by_volume;
    }
    if (!matched) return std::nullopt;
    return r;
}

}  // namespace fxlink::trader::rates
