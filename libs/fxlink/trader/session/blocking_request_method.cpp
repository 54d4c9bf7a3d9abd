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

#include "foundation/method_table.h"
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

// _blocking_request(reqfuncname, kw, timeout=30.0): kw a dict, timeout a number.
py::tuple blocking_request_of(PyObject* self, methods::Args a) {
    if (!PyDict_Check(a[1])) {
        PyErr_Format(PyExc_TypeError, "_blocking_request() argument 'kw' must be dict, not %.200s",
                     Py_TYPE(a[1])->tp_name);
        throw py::error_already_set();
    }
    const double timeout = PyFloat_AsDouble(a[2]);
    if (timeout == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return blocking_request(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(a[0]),
                            py::reinterpret_borrow<py::dict>(a[1]), timeout);
}

constexpr methods::Row kBlockingRequestRows[] = {
    {"_blocking_request",
     methods::method<blocking_request_of>,
     {methods::arg("reqfuncname"), methods::arg("kw"), methods::opt("timeout", 30.0)},
     "Queue a request and wait for its own outcome and result: (outcome, result)."},
};

}  // namespace

extern const methods::Table blocking_request_methods{kBlockingRequestRows};

double result_wait_seconds(PyObject* self) { return py::handle(self).attr("_result_wait").cast<double>(); }

double quote_result_wait_seconds(PyObject* self) { return py::handle(self).attr("_quote_result_wait").cast<double>(); }

double order_result_wait_seconds(PyObject* self) { return py::handle(self).attr("_order_result_wait").cast<double>(); }

void install_blocking_request_attributes(py::handle cls) {
    cls.attr("_order_result_wait") = py::float_(kOrderResultWait);
    cls.attr("_result_wait") = py::float_(kResultWait);
    cls.attr("_quote_result_wait") = py::float_(kQuoteResultWait);
}

}  // namespace fxlink::trader
