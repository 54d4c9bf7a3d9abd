// Position-detail answers (OnRspQryInvestorPositionDetail): each detail is
// stored under its key in _PositionDetailDict, or merged into the stored
// record. The last answer logs the load and, while the session is still
// logged out, queues the start-up follow-up queries, the account query last:
// its answer completes the initialisation. Once logged in, the last answer
// refreshes and pushes its instrument's position view instead.
#include <pybind11/pybind11.h>

#include <string>

#include "foundation/daily_log.h"
#include "records/keys.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/book_pushes.h"
#include "trader/responses/position_refresh.h"
#include "trader/session/request_builder.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

std::string text_of(PyObject* record, PyObject* key) { return py::str(required(record, key)).cast<std::string>(); }

// InstrumentID, OpenDate, Direction, TradeID (padding kept) and the trade
// type, "#" and "" counting as "0", joined without separators.
py::str detail_key(PyObject* detail) {
    std::string type = text_of(detail, keys::TradeType);
    if (type.empty() || type == "#") type = "0";
    return py::str(text_of(detail, keys::InstrumentID) + text_of(detail, keys::OpenDate) +
                   text_of(detail, keys::Direction) + text_of(detail, keys::TradeID) + type);
}

void store_detail(TraderSession& st, PyObject* detail) {
    py::str key = detail_key(detail);
    PyObject* book = st.PositionDetailDict.ptr();
    PyObject* stored = PyDict_GetItemWithError(book, key.ptr());
    if (stored == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PyDict_SetItem(book, key.ptr(), detail) < 0) throw py::error_already_set();
    } else if (PyDict_Update(stored, detail) < 0) {
        throw py::error_already_set();
    }
}

void queue(TraderSession& st, PyObject* reqfuncname) {
    py::dict kw;
    kw[py::handle(keys::no_back)] = py::bool_(true);
    send_request(st, reqfuncname, kw.ptr());
}

// The start-up follow-up queries, in queue order: the rates of every
// instrument CTP answers for, and last the account query, whose answer
// completes the initialisation. The per-instrument rate, trading-cost and
// snapshot queries of the held instruments, which read the detail sets of
// the position-detail snapshot frame, belong between the two.
void queue_startup_follow_ups(TraderSession& st) {
    queue(st, keys::ReqQryInstrumentMarginRate);
    queue(st, keys::ReqQryInstrumentCommissionRate);
    queue(st, keys::ReqQryOptionInstrCommRate);
    queue(st, keys::ReqQryTradingAccount);
}

void on_position_detail(ResponseContext& ctx, const Answer& answer) {
    TraderSession& st = ctx.st;
    const bool record = answer.rsp != Py_None;
    if (record) {
        DataLock lock(st);
        store_detail(st, answer.rsp);
    }
    if (!answer.is_last) return;
    py::object instrument = record ? required(answer.rsp, keys::InstrumentID) : py::object();
    {
        DataLock lock(st);
        if (st.is_login.load() && record) refresh_positions(ctx.self, instrument.ptr());
        session_log(st, dailylog::now_text() + " -查询账户持仓明细成功\n", false);
        // The position-detail snapshot (frame and positiondetail.csv) belongs here,
        // before the follow-up queries that read its frame.
        if (!st.is_login.load()) queue_startup_follow_ups(st);
    }
    if (st.is_login.load() && record) {
        PyObject* view = PyDict_GetItemWithError(st.Position.ptr(), instrument.ptr());
        if (view == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        py::dict one;
        one[instrument] = py::handle(view);
        push(st, keys::pos, one.ptr());
    }
}

const BranchRegistration position_detail("OnRspQryInvestorPositionDetail", on_position_detail);

}  // namespace
}  // namespace fxlink::trader::responses
