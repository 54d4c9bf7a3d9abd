// Callbacks that carry nothing the session uses: a trading notice, a quote
// action's error, product-group margins and the maximum order volume are
// printed; exercise returns, bulletins, instrument status changes and
// exchange margin rates are accepted without effect. Also ReqExecOrderInsert,
// which sends nothing.
#include "trader/session/informational_callbacks.h"

#include <pybind11/pybind11.h>

#include "foundation/host.h"
#include "trader/session/callback_failure.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

using methods::Args;

// The handle borrows the argument without taking a reference, so it must not outlive the call.
// Nothing checks `i` against the argument count; the indexes used below follow the parameter order
// in kInformationalCallbackRows.
py::handle arg(Args a, int i) { return py::handle(a[i]); }

void on_rtn_trading_notice(PyObject*, Args a) {
    py::handle notice = arg(a, 0);
    // A missing attribute, as on a None notice, throws error_already_set out of this function into
    // its session_callback wrapper.
    host().print("发送时间:", notice.attr("SendTime"), "消息正文:", notice.attr("FieldContent"));
}

// Index 1 is pRspInfo; pQuoteAction, at index 0, is not read.
void on_err_rtn_quote_action(PyObject*, Args a) { host().print(arg(a, 1).attr("ErrorMsg")); }

// Every attribute whose name does not start with "_", in name order.
void on_rsp_qry_investor_product_group_margin(PyObject*, Args a) {
    py::handle margin = arg(a, 0);
    // Stays empty when the margin is None, so the print at the end shows an empty dict instead of
    // failing.
    py::dict shown;
    if (!margin.is_none()) {
        // PyObject_Dir returns a new reference, which the list takes over, or null with a Python
        // error set.
        py::list names = py::reinterpret_steal<py::list>(PyObject_Dir(margin.ptr()));
        if (!names) throw py::error_already_set();
        // A dict keeps insertion order, so the order of the names here is the order of the
        // printout.
        names.attr("sort")();
        for (py::handle name : names) {
            py::str text = py::reinterpret_borrow<py::str>(name);
            // "__class__" is skipped, for example; a method with a plain name is not, and appears
            // as a bound method.
            if (text.attr("startswith")("_").cast<bool>()) continue;
            shown[name] = margin.attr(name);
        }
    }
    host().print(shown);
}

void on_rsp_qry_max_order_volume(PyObject*, Args a) {
    py::handle volume = arg(a, 0);
    host().print("合约代码", volume.attr("InstrumentID"), "最大允许报单数量", volume.attr("MaxVolume"));
}

// An empty body still needs a function of its own, because each row of the table names one to
// call.
void exchange_margin_rate(PyObject*, Args) {}
void exec_order(PyObject*, Args) {}
void bulletin(PyObject*, Args) {}
void instrument_status(PyObject*, Args) {}

// Bound through methods::method, not session_callback, and returns None itself.
PyObject* req_exec_order_insert(PyObject*, Args) { Py_RETURN_NONE; }

using methods::arg;

// Each row holds the Python name, the wrapped function, the parameter names and a doc text or
// nullptr. Reordering a row's parameters shifts the indexes its function reads.
constexpr methods::Row kInformationalCallbackRows[] = {
    {"OnRtnTradingNotice", session_callback<on_rtn_trading_notice>, {arg("pTradingNoticeInfo")}, nullptr},
    {"OnErrRtnQuoteAction", session_callback<on_err_rtn_quote_action>, {arg("pQuoteAction"), arg("pRspInfo")}, nullptr},
    {"OnRspQryInvestorProductGroupMargin",
     session_callback<on_rsp_qry_investor_product_group_margin>,
     {arg("pInvestorProductGroupMargin"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryExchangeMarginRate",
     session_callback<exchange_margin_rate>,
     {arg("pExchangeMarginRate"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRtnExecOrder", session_callback<exec_order>, {arg("pExecOrder")}, nullptr},
    {"OnRtnBulletin", session_callback<bulletin>, {arg("pBulletin")}, nullptr},
    {"OnRtnInstrumentStatus", session_callback<instrument_status>, {arg("pInstrumentStatus")}, nullptr},
    {"OnRspQryMaxOrderVolume",
     session_callback<on_rsp_qry_max_order_volume>,
     {arg("pQryMaxOrderVolume"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"ReqExecOrderInsert", methods::method<req_exec_order_insert>, {}, "Exercise of options: sends nothing."},
};

}  // namespace

// A const at namespace scope is local to its file unless declared extern.
extern const methods::Table informational_callback_methods{kInformationalCallbackRows};

}  // namespace fxlink::trader
