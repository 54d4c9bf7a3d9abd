// _blocking_request(reqfuncname, kw, timeout=30.0): the blocking request of
// request_results.h for Python callers (tests, tools). It queues the request
// with `kw` as its RequestRecord and waits for its own results only:
//   a query:  (RequestOutcome, QueryResult or None); the QueryResult is waited
//             for at most `timeout` seconds, and only after a true outcome;
//   an order or cancel: (True, OrderSendResult), or (None, None) when none
//             came within `timeout` seconds.
// (None, None) when nothing was queued. Never call it on the response
// processor's thread.
#include <pybind11/pybind11.h>

#include "foundation/values.h"
#include "records/keys/calls.h"
#include "trader/session/request_fields.h"
#include "trader/session/request_results.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

constexpr double kResultWait = 30.0;
constexpr double kQuoteResultWait = 60.0;
constexpr double kOrderResultWait = 30.0;

py::tuple blocking_request(py::object self, py::object reqfuncname, py::dict kw, double timeout) {
    TraderSession* st = session_of(self.ptr());
    if (st == nullptr) throw py::error_already_set();
    results::BlockingRequest request(*st, reqfuncname.ptr(), kw.ptr());
    if (!request.queued()) return py::make_tuple(py::none(), py::none());
    py::object family = required(kw.ptr(), keys::reqfunc);
    if (!values::equals(family, keys::ReqQry)) {
        py::object sent = request.order_result(timeout);
        if (!sent) return py::make_tuple(py::none(), py::none());
        return py::make_tuple(py::bool_(true), sent);
    }
    if (!request.outcome()) return py::make_tuple(py::none(), py::none());
    py::object data = request.query_result(timeout);
    return py::make_tuple(py::bool_(true), data ? data : py::none());
}

}  // namespace

double result_wait_seconds(PyObject* self) { return py::handle(self).attr("_result_wait").cast<double>(); }

double quote_result_wait_seconds(PyObject* self) { return py::handle(self).attr("_quote_result_wait").cast<double>(); }

double order_result_wait_seconds(PyObject* self) { return py::handle(self).attr("_order_result_wait").cast<double>(); }

void install_blocking_request(py::handle cls) {
    cls.attr("_order_result_wait") = py::float_(kOrderResultWait);
    cls.attr("_result_wait") = py::float_(kResultWait);
    cls.attr("_quote_result_wait") = py::float_(kQuoteResultWait);
    cls.attr("_blocking_request") = py::cpp_function(
        blocking_request, py::name("_blocking_request"), py::is_method(cls),
        py::sibling(py::getattr(cls, "_blocking_request", py::none())), py::arg("reqfuncname"), py::arg("kw"),
        py::arg("timeout") = 30.0, "Queue a request and wait for its own outcome and result: (outcome, result).");
}

}  // namespace fxlink::trader
