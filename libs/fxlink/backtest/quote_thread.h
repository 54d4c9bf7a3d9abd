// The backtest quote thread (_NewQuote) and spread_price: each replayed
// quote is filtered, enriched, cached, marks its position record and the
// account, records a result row per new trading day and is pushed; a two-leg
// spread's quote is formed from its legs' cached quotes.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"

namespace fxlink::backtest {

// The backtest form of a SpreadQuote (21 keys, no limits) of two QuoteRecords.
pybind11::dict backtest_spread_quote(PyObject* leg1, PyObject* leg2);

// _NewQuote, spread_price.
void install_quote_thread(pybind11::handle cls);

}  // namespace fxlink::backtest
