// spread_price(quote_leg1, quote_leg2) of TraderApi: the SpreadQuote of two
// legs' QuoteRecords in the live form (records/spread_quote.h). It takes no
// lock: it reads its two dicts without running Python code, so the quote
// processor, which changes the _Quote entries only while it holds the GIL,
// cannot change a leg halfway through.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::combinations {

// Rows of spread_price (TraderApi).
extern const methods::Table spread_price_methods;

}  // namespace fxlink::trader::combinations
