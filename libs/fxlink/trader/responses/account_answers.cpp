// Funds account answers (OnRspQryTradingAccount): each record is merged into
// _AccountDict with its static balance and a local time stamp; the last
// answer recomputes the ratios, rebuilds _AccountData, and either pushes the
// account (logged in) or completes the initialisation (logged out). A
// waiting caller of the query in flight gets a copy of the book as its
// QueryResult.
#include <pybind11/pybind11.h>

#include "foundation/host.h"
#include "records/keys.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/book_pushes.h"
#include "trader/responses/initialisation_complete.h"
#include "trader/session/request_builder.h"
#include "trader/session/request_fields.h"
#include "trader/session/request_results.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

bool is_zero(const py::object& value) {
    py::int_ zero(0);
    int same = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

// numerator / denominator, 0.0 when the denominator is 0 or either is
// missing from the book (an empty book still completes).
py::object ratio(PyObject* book, PyObject* numerator, PyObject* denominator) {
    if (!has_key(book, numerator) || !has_key(book, denominator)) return py::float_(0.0);
    py::object d = required(book, denominator);
    if (is_zero(d)) return py::float_(0.0);
    return required(book, numerator) / d;
}

bool carries_record(PyObject* rsp) { return rsp != Py_None && !(PyDict_Check(rsp) && PyDict_GET_SIZE(rsp) == 0); }

// The answer's request is the query in flight and its caller waits for data.
bool caller_waits(TraderSession& st, const Answer& answer) {
    if (!is_local_request(st, answer.request_id, keys::req)) return false;
    PyObject* request = PyDict_GetItemWithError(st.ReqID.ptr(), answer.request_id);
    if (request == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return !flag_set(request, keys::no_back);
}

}  // namespace

void on_trading_account(ResponseContext& ctx, const Answer& answer) {
    TraderSession& st = ctx.st;
    DataLock lock(st);
    PyObject* book = st.AccountDict.ptr();
    const bool record = carries_record(answer.rsp);
    if (record) {
        py::object balance = required(answer.rsp, keys::PreBalance) + required(answer.rsp, keys::Deposit) -
                             required(answer.rsp, keys::Withdraw);
        set_key(answer.rsp, keys::static_balance, balance.ptr());
        if (PyDict_Update(book, answer.rsp) < 0) throw py::error_already_set();
        py::object now = host().tm.attr("time")();
        set_key(book, keys::local_timestamp, now.ptr());
    }
    if (!answer.is_last) return;

    set_key(book, keys::risk_ratio, ratio(book, keys::CurrMargin, keys::Balance).ptr());
    if (record && has_key(answer.rsp, keys::OptionValue)) {
        set_key(book, keys::option_value, required(answer.rsp, keys::OptionValue).ptr());
        py::object market = required(book, keys::Balance) + required(book, keys::option_value);
        set_key(book, keys::market_balance, market.ptr());
        set_key(book, keys::market_risk_ratio, ratio(book, keys::CurrMargin, keys::market_balance).ptr());
    }
    const bool logged_in = st.is_login.load();
    if (!logged_in) set_key(book, keys::float_profit, startup_float_profit(st).ptr());
    py::list rows;
    rows.append(st.AccountDict);
    st.AccountData = host().polars.attr("DataFrame")(rows);
    if (logged_in)
        push(st, keys::account, book);
    else
        complete_initialisation(ctx);
    if (record && caller_waits(st, answer)) {
        py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(book));
        if (!copy) throw py::error_already_set();
        put_query_result(st, answer.request_id, copy.ptr());
    }
}

}  // namespace fxlink::trader::responses
