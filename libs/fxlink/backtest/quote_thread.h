// The backtest quote thread (_NewQuote) and spread_price: each replayed
// quote is filtered, enriched, cached, marks its position record and the
// account, records a result row per new trading day and is pushed; a two-leg
// spread's quote is formed from its legs' cached quotes.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "backtest/answer_routing.h"
#include "backtest/session_state.h"
#include "foundation/method_table.h"

namespace fxlink::backtest {

// The backtest form of a SpreadQuote (21 keys, no limits) of two QuoteRecords.
pybind11::dict backtest_spread_quote(PyObject* leg1, PyObject* leg2);

// One quote's pass, under data_lock, then its pushes, in order: what the
// quote thread does with a quote it takes. Raises what the pass raises. The
// caller's reference to `quote` must be its last use of it: a quote that
// nothing else holds is pushed as it is, not copied.
void pass_quote(BacktestSession& st, PyObject* quote);

// The same with before_pushes() run between the pass and its pushes (the
// replay feeder's progress text, so that the client's push is the last thing
// the feeder does before it waits for the client), the pushes kept in `kept`
// when given (answer_routing.h).
void pass_quote(BacktestSession& st, PyObject* quote, const std::function<void()>& before_pushes,
                KeptPushes* kept = nullptr);

// An item for the internal quote channel that carries the pending Python
// error (which it takes) of a pass run outside the quote thread: the quote
// thread raises that error when it takes the item, and so ends as if the
// pass had been its own. A new reference; nullptr with an error set.
PyObject* failed_pass_item();

// _NewQuote, spread_price.
extern const methods::Table quote_thread_methods;

}  // namespace fxlink::backtest
