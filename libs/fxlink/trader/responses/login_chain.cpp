// The login chain's answer branches: authentication queues the login; the
// login stores the connection's ids, trading day and order reference and
// queues the settlement confirmation; the confirmation loads the instrument
// table, sets the flow-control limits from the front and queues the
// start-up queries. Each acts on the last answer of its request only.
#include <pybind11/pybind11.h>

#include <string>

#include "foundation/time_stamps.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/instrument_table.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

void queue_step(PipelineState& st, PyObject* reqfuncname, bool no_back) {
    py::dict kw;
    if (no_back) kw[py::handle(keys::no_back)] = py::bool_(true);
    st.services.queue_request(reqfuncname, kw.ptr());
}

// _OrderRef becomes the larger of itself and the login's MaxOrderRef, read
// as a decimal integer; a value that is no integer keeps the counter.
void raise_order_ref(PipelineState& st, const py::object& max_order_ref) {
    PyObject* given = max_order_ref.ptr();
    py::object parsed;
    if (PyLong_Check(given))
        parsed = max_order_ref;
    else if (PyUnicode_Check(given))
        parsed = py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(given, 10));
    long long value = -1;
    if (parsed) value = PyLong_AsLongLong(parsed.ptr());
    if (!parsed || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        session_log(st, stamps::long_form() +
                            " -登录应答的MaxOrderRef不是整数:" + py::repr(max_order_ref).cast<std::string>() +
                            ",报单引用保持" + std::to_string(st.OrderRef.load()) + "\n");
        return;
    }
    long long current = st.OrderRef.load();
    while (value > current && !st.OrderRef.compare_exchange_weak(current, value)) {
    }
}

}  // namespace

void on_authenticate(ResponseContext& ctx, const Answer& answer) {
    if (!answer.is_last) return;
    session_log(ctx.st, stamps::long_form() + " -身份认证成功\n");
    queue_step(ctx.st, keys::ReqUserLogin, false);
}

void on_user_login(ResponseContext& ctx, const Answer& answer) {
    if (!answer.is_last || answer.rsp == Py_None) return;
    PipelineState& st = ctx.st;
    session_log(st, stamps::long_form() + " -账户登录成功,等待初始化\n");
    st.FrontID = required(answer.rsp, keys::FrontID);
    st.SessionID = required(answer.rsp, keys::SessionID);
    st.TradingDay = required(answer.rsp, keys::TradingDay);
    raise_order_ref(st, required(answer.rsp, keys::MaxOrderRef));
    queue_step(st, keys::ReqSettlementInfoConfirm, false);
}

void on_settlement_info(ResponseContext& ctx, const Answer& answer) {
    if (!answer.is_last) return;
    session_log(ctx.st, stamps::long_form() + " -查询结算单成功\n", false);
    queue_step(ctx.st, keys::ReqSettlementInfoConfirm, false);
}

void on_settlement_confirm(ResponseContext& ctx, const Answer& answer) {
    if (!answer.is_last) return;
    PipelineState& st = ctx.st;
    session_log(st, stamps::long_form() + " -确认结算单成功\n", false);
    load_instrument_table(ctx);
    st.services.apply_front_limits();
    queue_step(st, keys::ReqQryBrokerTradingParams, true);
    if (ctx.rules.confirm_clears_details) {
        DataLock lock(st);
        st.PositionDetailDict.attr("clear")();
        st.PositionCombineDetailDict.attr("clear")();
    }
    for (PyObject* request : {keys::ReqQryOrder, keys::ReqQryTrade, keys::ReqQryInvestorPosition,
                              keys::ReqQryInvestorPositionCombineDetail, keys::ReqQryInvestorPositionDetail})
        queue_step(st, request, true);
    if (ctx.rules.confirm_queues_account) queue_step(st, keys::ReqQryTradingAccount, true);
}

}  // namespace fxlink::trader::responses
