// The quote processor (_NewQuote, the worker `newquote`): takes every quote
// of _quote_queue, drops what it must not handle (quotes taken while logged
// out, unsubscribed instruments, unchanged ticks, quotes that cannot be
// completed), completes the rest, keeps each as the instrument's latest quote
// in _Quote, refreshes the last price of the combinations it is a leg of,
// marks a held instrument's position, details and the account, pushes "pos",
// "account", "quote" and the refreshed combination quotes, puts a copy on
// every MarketDataqueue channel, and queues an account query once more than
// `_account_requery_interval` seconds (10) have passed since the last.
//
// Quotes taken before the first login are held in arrival order and handled
// first once it completes; the StopSentinel ends the processor at once in
// every state.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::positions {

// _NewQuote.
extern const methods::Table quote_processor_methods;

// The class attribute _account_requery_interval.
void install_quote_processor_attributes(pybind11::handle cls);

}  // namespace fxlink::trader::positions
