// insert_comb_action(i) of TraderApi: applies through CTP for a combination
// action (combine two held legs, or split a combination), by the blocking
// request ReqCombActionInsert with the client's dict `i` as its
// RequestRecord, and returns True once the exchange accepted it, None when
// it was refused, failed or went unanswered (logged). Input the request
// builder refuses raises at once and nothing is sent.
//
// Before it sends, the future legs' margin rates are fetched into the cache
// (blocking queries): the order-return processor reworks the details with
// cached rates, and while this request waits it cannot query them itself.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::combinations {

// Rows of insert_comb_action (TraderApi).
extern const methods::Table comb_action_insert_methods;

}  // namespace fxlink::trader::combinations
