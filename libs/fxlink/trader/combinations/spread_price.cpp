/*
 * Puts spread_price in a method table. The body passes both leg quotes to records::spread_quote in
 * the live form, then releases the result, so the caller owns that reference and no holder here
 * drops it.
 */
#include "trader/combinations/spread_price.h"

#include "foundation/error_boundary.h"
#include "records/spread_quote.h"

namespace py = pybind11;

namespace fxlink::trader::combinations {
namespace {

PyObject* spread_price_body(PyObject*, methods::Args a) {
    return records::spread_quote(a[0], a[1], records::kLiveSpread).release().ptr();
}

constexpr methods::Row kSpreadPriceRows[] = {
    {"spread_price",
     methods::method<spread_price_body>,
     {methods::arg("quote_leg1"), methods::arg("quote_leg2")},
     "spread_price(quote_leg1, quote_leg2): the spread quote of a two-leg combination from its legs' quotes."},
};

}  // namespace

extern const methods::Table spread_price_methods{kSpreadPriceRows};

}  // namespace fxlink::trader::combinations
