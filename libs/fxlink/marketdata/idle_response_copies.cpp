// The response-processing loop _checkrsp and the callback adapter to_dict,
// shaped like the trading session's. Nothing in the market-data session runs
// them; they behave as below when a client does.
#include "marketdata/idle_response_copies.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "marketdata/api_guard.h"
#include "marketdata/md_state.h"
#include "records/error_info.h"
#include "records/field_dict.h"
#include "records/keys/calls.h"
#include "records/keys/orders.h"
#include "records/keys/session.h"

namespace py = pybind11;

namespace fxlink::marketdata {
namespace {

// The acknowledgement that both to_dict and _checkrsp put on st.response_acks; it holds the given
// objects themselves, not copies.
py::dict response_ack(py::handle number, py::handle last, py::handle info) {
    py::dict ack;
    ack[py::handle(keys::nRequestID)] = number;
    ack[py::handle(keys::bIsLast)] = last;
    ack[py::handle(keys::pRspInfo)] = info;
    return ack;
}

py::object fields_of(py::handle structure) {
    PyObject* d = records::field_dict(structure.ptr());
    if (d == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

// The operation text of a callback in the error line.
std::string operation_text(py::handle callback) {
    // The result goes straight before "失败" in the log line, so OnRspSubMarketData reads "订阅行情失败";
    // a name not listed here appears unchanged.
    const std::string name = values::text_of(callback);
    if (name == "OnRspUserLogin") return "请求账户登录";
    if (name == "OnRspSubMarketData") return "订阅行情";
    if (name == "OnRspUnSubMarketData") return "退订行情";
    if (name == "OnRspError") return "操作";
    return name;
}

// A missing key reads as None instead of raising, so the loop can test incomplete records with
// is_none().
py::object get(py::handle record, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(record.ptr(), key);
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

void idle_to_dict(MdState& st, methods::Args a) {
    py::handle rsp = a[0], prspinfo = a[1], number = a[2], last = a[3], reqfunc = a[4], kw = a[5];
    py::object info = fields_of(prspinfo);
    py::dict record;  // the ResponseRecord; this session passes it on nowhere
    // Although the record is dropped on return, this conversion still matters: if it fails, the
    // error is raised before the acknowledgement is put.
    record[py::handle(keys::rsp)] = fields_of(rsp);
    record[py::handle(keys::pRspInfo)] = info;
    record[py::handle(keys::nRequestID)] = number;
    record[py::handle(keys::bIsLast)] = last;
    record[py::handle(keys::reqfunc)] = reqfunc;
    record[py::handle(keys::kw)] = kw;
    st.response_acks.attr("put")(response_ack(number, last, info));
}

void idle_checkrsp(MdState& st, methods::Args) {
    // Runs until the channel's iterator ends, a failed login is met or an error is raised.
    for (py::handle record : py::iter(st.on_rsp_queue)) {
        if (!PyDict_Check(record.ptr())) continue;
        py::object info = get(record, keys::pRspInfo);
        py::object number = get(record, keys::nRequestID);
        py::object last = get(record, keys::bIsLast);
        py::object callback = get(record, keys::reqfunc);
        py::object kw = get(record, keys::kw);
        if (PyDict_Check(kw.ptr())) {
            // This reqfunc is the one inside kw, the request's family; the record's own reqfunc
            // names the callback. Only the exact text "ReqQry" is acknowledged, and this happens
            // before the error checks, so a failed query is acknowledged too. The type test must
            // come first, since the comparison requires a str.
            PyObject* family = PyDict_GetItemWithError(kw.ptr(), keys::reqfunc);
            if (family == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (family != nullptr && PyUnicode_Check(family) && PyUnicode_CompareWithASCIIString(family, "ReqQry") == 0)
                st.response_acks.attr("put")(response_ack(number, last, info));
        }
        // Without a request number or a last mark the record is not examined for errors, so
        // nothing is logged for it.
        if (number.is_none() || last.is_none()) continue;
        // The truth test first passes over None and an empty dict, so is_error_info sees only info
        // with content.
        if (!values::truthy(info) || !records::is_error_info(info.ptr())) continue;
        log_line(st,
                 stamps::long_form() + " -" + operation_text(callback) +
                     "失败,错误信息:" + field_text(info, keys::ErrorMsg) + "\n",
                 true);
        // A refused login ends the loop for good: the API is released, then SystemExit with status
        // 1 goes to the caller, and records still queued stay unhandled.
        if (values::text_of(callback) == "OnRspUserLogin") {
            st.api_guard.release(st.api);
            // The error must be set before the throw, because error_already_set picks up the
            // pending Python error when it is constructed.
            PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
            throw py::error_already_set();
        }
    }
}

using methods::arg;

// idle_to_dict reads its arguments by position, a[0] for rsp up to a[5] for kw, so the order of
// the parameters here must match those indexes.
constexpr methods::Row kIdleResponseCopyRows[] = {
    {"to_dict",
     methods::method<idle_to_dict>,
     {arg("rsp"), arg("prspinfo"), arg("nRequestID"), arg("bIsLast"), arg("reqfunc"),
      methods::opt("kw", methods::shared)},
     "Callback adapter: acknowledges the answer on _RoadOne."},
    {"_checkrsp", methods::method<idle_checkrsp>, {}, "Response loop over _sendOnRspqueue: acknowledge, log errors."},
};

}  // namespace

// A const at namespace scope is private to its source file by default; extern lets other files
// link to the table.
extern const methods::Table idle_response_copy_methods{kIdleResponseCopyRows};

}  // namespace fxlink::marketdata
