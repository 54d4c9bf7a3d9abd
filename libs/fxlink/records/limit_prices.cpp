/*
 * Checks a price against both limits of a quote, bounds included: with 90 and 110, 110 passes and
 * 111 fails.
 */
#include "records/limit_prices.h"

#include <pybind11/pybind11.h>

#include "foundation/values.h"
#include "records/keys/market_data.h"
#include "records/python_numbers.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {}  // namespace

bool within_limit_prices(PyObject* quote, PyObject* price) {
    // A price below the lower limit returns before the upper one is read.
    if (!numbers::less_equal(values::item(quote, keys::LowerLimitPrice).ptr(), price)) return false;
    return numbers::less_equal(price, values::item(quote, keys::UpperLimitPrice).ptr());
}

}  // namespace fxlink::records
