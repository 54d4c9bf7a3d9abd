/*
 * Takes one request from sending to its result in two guarded steps: making the BlockingRequest,
 * then waiting on it. A client error in the first gives the refusal text; one in the second is
 * dropped and ends in the timeout text.
 */
#include "trader/orders/order_send_wait.h"

#include <memory>
#include <string>

#include "foundation/time_stamps.h"
#include "trader/orders/order_texts.h"
#include "trader/session/request_results.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {

// The texts stand in the field order of SendTexts; a refusal has a lead but no tail.
const SendTexts kInsertTexts{" -报单失败,报单参数无法生成请求,", " -报单错误,错误信息:", "请检查输入参数\n",
                             " -报单错误,获取回报超时,参数:", "请检查网络\n"};
const SendTexts kCancelTexts{" -撤单失败,撤单参数无法生成请求,", " -撤单错误,错误信息:", "请检查委托单\n",
                             " -撤单错误,获取回报超时,参数:", "请检查网络\n"};

py::object send_and_wait(PyObject* self, TraderSession& st, PyObject* reqfuncname, PyObject* request,
                         const SendTexts& texts) {
    std::unique_ptr<results::BlockingRequest> sent;
    try {
        sent = std::make_unique<results::BlockingRequest>(st, reqfuncname, request);
    } catch (...) {
        const std::string error = client_error_text();
        return refusal(st,
                       stamps::long_form() + texts.refused_lead + error + ",参数:" + printed_request(request) + "\n");
    }
    try {
        py::object result = sent->order_result(order_result_wait_seconds(self));
        if (result && PyDict_Check(result.ptr())) return result;
        // A result that is no dict is returned as it came, while the log gets a longer line around
        // it. An empty result falls through to the timeout.
        if (result) {
            session_log(st,
                        stamps::long_form() + texts.failed_lead + printed(result) +
                            ",参数:" + printed_request(request) + texts.failed_tail,
                        false);
            return result;
        }
    } catch (...) {
        client_error_text();  // a failure of the wait itself ends as a timeout
    }
    return refusal(st, stamps::long_form() + texts.timeout_lead + printed_request(request) + texts.timeout_tail);
}

}  // namespace fxlink::trader::orders
