// Funds account answers (OnRspQryTradingAccount): each record is merged into
// _AccountDict with its static balance and a local time stamp; the last
// answer recomputes the ratios, rebuilds _AccountData, and either pushes the
// account (logged in) or completes the initialisation (logged out). A
// waiting caller of the query in flight gets the answer's own fields, as the
// broker sent them, as its QueryResult (none of the book's local keys).
#include <pybind11/pybind11.h>

#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/keys/account.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/book_pushes.h"
#include "trader/responses/initialisation_complete.h"
#include "trader/session/request_fields.h"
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

bool rsp_carries_record(PyObject* rsp) { return rsp != Py_None && !(PyDict_Check(rsp) && PyDict_GET_SIZE(rsp) == 0); }

// The answer's request is the query in flight and its caller waits for data.
bool caller_waits(PipelineState& st, const Answer& answer) {
    PyObject* request = st.services.own_request(answer.request_id);
    return request != nullptr && !flag_set(request, keys::no_back);
}

// The account's one-row frame.
py::object account_frame(PyObject* account) {
    py::list rows;
    rows.append(py::handle(account));
    return host().polars.attr("DataFrame")(rows);
}

py::dict account_copy(PyObject* account) {
    PyObject* copy = PyDict_Copy(account);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

}  // namespace

// Once logged in, the frame is built from a copy of the account taken under
// data_lock, and the push and the caller's data follow, outside the lock.
void on_trading_account(ResponseContext& ctx, const Answer& answer) {
    PipelineState& st = ctx.st;
    py::dict held;             // the account as this answer left it
    py::object answer_fields;  // the caller's data: the answer's own fields
    {
        DataLock lock(st);
        PyObject* book = st.AccountDict.ptr();
        const bool record = rsp_carries_record(answer.rsp);
        // Copied before static_balance is added to the record.
        if (record && answer.is_last && caller_waits(st, answer)) {
            answer_fields = py::reinterpret_steal<py::object>(PyDict_Copy(answer.rsp));
            if (!answer_fields) throw py::error_already_set();
        }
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
        if (!st.is_login.load() && !st.services.completes_login(answer.request_id)) {
            // An answer of an earlier connection while logged out: the book
            // takes it; neither the push nor the initialisation follows.
            if (answer_fields) st.services.put_query_result(answer.request_id, answer_fields.ptr());
            return;
        }
        if (!st.is_login.load()) {
            // Initialisation completes with this answer, under the lock as before.
            set_key(book, keys::float_profit, startup_float_profit(st).ptr());
            st.AccountData = account_frame(book);
            complete_initialisation(ctx);
            if (answer_fields) st.services.put_query_result(answer.request_id, answer_fields.ptr());
            return;
        }
        held = account_copy(book);
    }
    st.AccountData = account_frame(held.ptr());
    push(st, keys::account, held.ptr());
    if (answer_fields) st.services.put_query_result(answer.request_id, answer_fields.ptr());
}

}  // namespace fxlink::trader::responses

namespace fxlink::trader::responses {
namespace {

py::object item_of(const py::object& record, PyObject* key) {
    PyObject* value = PyObject_GetItem(record.ptr(), key);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

bool has_key(const py::object& record, PyObject* key) {
    const int has = PySequence_Contains(record.ptr(), key);
    if (has < 0) throw py::error_already_set();
    return has == 1;
}

// The market snapshots of the held instruments the table lists, in _Position
// order, none waited for.
void queue_held_snapshots(PipelineState& st) {
    py::list ids(st.Position.attr("keys")());
    for (py::handle id : ids) {
        const int listed = PyDict_Contains(st.ProductPropertyDict.ptr(), id.ptr());
        if (listed < 0) throw py::error_already_set();
        if (!listed) continue;
        py::dict kw;
        kw[py::handle(keys::InstrumentID)] = id;
        kw[py::handle(keys::no_back)] = py::bool_(true);
        st.services.queue_request(keys::ReqQryDepthMarketData, kw.ptr());
    }
}

}  // namespace

// The backtest form: _AccountDict is the session's Account record, merged
// through its update; each last answer derives risk_ratio and a missing
// float_profit, rebuilds _AccountData and pushes the account, and the first
// one while logged out completes the initialisation: LoginNotice, the
// printed line, the spinner stopped, the position views, the "pos" push and
// the held instruments' snapshot queries. It hands out no QueryResult.
void on_trading_account_backtest(ResponseContext& ctx, const Answer& answer) {
    PipelineState& st = ctx.st;
    DataLock lock(st);
    py::object book = st.AccountDict;
    if (rsp_carries_record(answer.rsp)) {
        book.attr("update")(py::handle(answer.rsp));
        py::dict stamp;
        stamp[py::handle(keys::local_timestamp)] = host().tm.attr("time")();
        book.attr("update")(stamp);
    }
    if (!answer.is_last) return;

    py::object balance = item_of(book, keys::Balance);
    py::object risk = is_zero(balance) ? py::object(py::float_(0.0)) : item_of(book, keys::CurrMargin) / balance;
    book[py::handle(keys::risk_ratio)] = risk;
    if (!has_key(book, keys::float_profit)) book[py::handle(keys::float_profit)] = item_of(book, keys::PositionProfit);
    py::list rows;
    rows.append(book.attr("to_dict")());
    st.AccountData = host().polars.attr("DataFrame")(rows, py::arg("infer_schema_length") = py::none());
    push(st, keys::account, book.ptr());
    if (st.is_login.load()) return;

    st.is_login.store(true);
    st.services.req_back(Py_True, Py_False);
    session_log(st, "\r" + stamps::long_form() + " -初始化完成\n");
    st.spinner = py::bool_(false);
    py::str all("");
    st.services.refresh_positions(all.ptr());
    if (values::truthy(st.Position)) {
        push(st, keys::pos, st.Position.ptr());
        queue_held_snapshots(st);
    }
}

}  // namespace fxlink::trader::responses
