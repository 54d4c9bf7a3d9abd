// get_quote of the backtest: the cached QuoteRecord of an instrument, else
// one built from the first row of the instrument's frame in the engine's
// data, cached and handed to the quote thread.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"
#include "foundation/method_table.h"

namespace fxlink::backtest {

// The QuoteRecord of request["InstrumentID"], or None when neither the cache
// (unsubscribed ids not counting) nor the first row of an engine frame has
// it. A built quote gets price_decs, ins_class and AveragePrice (NaN without
// volume, turnover or contract multiplier), replaces the cache entry under
// data_lock and is put on _quote_queue when there is one. New reference.
pybind11::object quote_of(BacktestSession& st, PyObject* request);

extern const methods::Table quote_lookup_methods;

}  // namespace fxlink::backtest
