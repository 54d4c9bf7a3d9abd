/*
 * Chooses a valuation price from one quote, reading each price only when the rule comes to need
 * it.
 */
#include "trader/positions/mark_price.h"

#include "records/keys/market_data.h"
#include "records/python_numbers.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::positions {

py::object mark_price(PyObject* quote) {
    py::object last = required(quote, keys::LastPrice);
    py::object upper = required(quote, keys::UpperLimitPrice);
    if (records::numbers::less_equal(last.ptr(), upper.ptr())) {
        py::object lower = required(quote, keys::LowerLimitPrice);
        if (records::numbers::less_equal(lower.ptr(), last.ptr())) return last;
    }
    // With LastPrice 110 and UpperLimitPrice 105 this line is reached without LowerLimitPrice
    // being read.
    return required(quote, keys::PreSettlementPrice);
}

}  // namespace fxlink::trader::positions
