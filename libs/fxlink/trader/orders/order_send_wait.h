// The send and the wait that order placement and cancellation share: the
// request goes to the request builder as a blocking request of its own, and
// the caller waits for its own OrderSendResult for `_order_result_wait`
// seconds (30). A timed-out order is never sent (request_results.h).
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader::orders {

// The leads and tails of the texts of one operation.
struct SendTexts {
    const char* refused_lead;  // " -报单失败,报单参数无法生成请求,": the builder refused the request
    const char* failed_lead;   // " -报单错误,错误信息:": the send failed (logged, not printed)
    const char* failed_tail;   // "请检查输入参数\n"
    const char* timeout_lead;  // " -报单错误,获取回报超时,参数:" (printed)
    const char* timeout_tail;  // "请检查网络\n"
};

extern const SendTexts kInsertTexts;
extern const SendTexts kCancelTexts;

// Sends `request` (the caller's dict, which becomes the RequestRecord) as
// `reqfuncname` and returns: the OrderSendResult dict; the order sender's
// text of a failed send (after logging the failed line unprinted); the
// timeout text; or, when the request builder refuses the request, a
// refusal text naming its error. Raises only what is no client error.
pybind11::object send_and_wait(PyObject* self, TraderSession& st, PyObject* reqfuncname, PyObject* request,
                               const SendTexts& texts);

}  // namespace fxlink::trader::orders
