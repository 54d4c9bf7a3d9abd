// The login chain's answer branches: authentication queues the login; the
// login stores the connection's ids, trading day and order reference and
// queues the settlement confirmation; the confirmation loads the instrument
// table, sets the flow-control limits from the front and queues the
// start-up queries. Each acts on the last answer of its request only.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "records/keys.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/instrument_table.h"
#include "trader/session/api_guard.h"
#include "trader/session/login_chain_steps.h"
#include "trader/session/request_builder.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

void queue(TraderSession& st, PyObject* reqfuncname, bool no_back) {
    py::dict kw;
    if (no_back) kw[py::handle(keys::no_back)] = py::bool_(true);
    chain::queue_step(st, reqfuncname, kw.ptr());
}

// _OrderRef becomes the larger of itself and the login's MaxOrderRef, read
// as a decimal integer; a value that is no integer keeps the counter.
void raise_order_ref(TraderSession& st, const py::object& max_order_ref) {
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

// Session and ReqQry of the limits dict from the front's packet and query
// rates, each at least 1; the dict is rewritten in place, so the flow
// control paces every later request by them.
void set_front_limits(TraderSession& st) {
    if (!py::hasattr(st.CTradeApi, "GetFrontInfo")) return;
    py::object info = host().tdapi.attr("CThostFtdcFrontInfoField")();
    if (!call_api(st, "GetFrontInfo", py::make_tuple(info))) return;  // the API is released
    const long long packets = info.attr("FTDPkgFreq").cast<long long>();
    const long long queries = info.attr("QryFreq").cast<long long>();
    py::object limits = st.FTDmaxsize;
    limits[py::handle(keys::Session)] = py::int_(std::max(packets - 1, 1LL));
    limits[py::handle(keys::ReqQry)] = py::int_(std::max(queries - 1, 1LL));
}

}  // namespace

void on_authenticate(ResponseContext& ctx, const Answer& answer) {
    if (!answer.is_last) return;
    session_log(ctx.st, stamps::long_form() + " -身份认证成功\n");
    queue(ctx.st, keys::ReqUserLogin, false);
}

void on_user_login(ResponseContext& ctx, const Answer& answer) {
    if (!answer.is_last || answer.rsp == Py_None) return;
    TraderSession& st = ctx.st;
    session_log(st, stamps::long_form() + " -账户登录成功,等待初始化\n");
    st.FrontID = required(answer.rsp, keys::FrontID);
    st.SessionID = required(answer.rsp, keys::SessionID);
    st.TradingDay = required(answer.rsp, keys::TradingDay);
    raise_order_ref(st, required(answer.rsp, keys::MaxOrderRef));
    queue(st, keys::ReqSettlementInfoConfirm, false);
}

void on_settlement_info(ResponseContext& ctx, const Answer& answer) {
    if (!answer.is_last) return;
    session_log(ctx.st, stamps::long_form() + " -查询结算单成功\n", false);
    queue(ctx.st, keys::ReqSettlementInfoConfirm, false);
}

void on_settlement_confirm(ResponseContext& ctx, const Answer& answer) {
    if (!answer.is_last) return;
    TraderSession& st = ctx.st;
    session_log(st, stamps::long_form() + " -确认结算单成功\n", false);
    load_instrument_table(ctx);
    set_front_limits(st);
    queue(st, keys::ReqQryBrokerTradingParams, true);
    {
        DataLock lock(st);
        st.PositionDetailDict.attr("clear")();
        st.PositionCombineDetailDict.attr("clear")();
    }
    for (PyObject* request : {keys::ReqQryOrder, keys::ReqQryTrade, keys::ReqQryInvestorPosition,
                              keys::ReqQryInvestorPositionCombineDetail, keys::ReqQryInvestorPositionDetail})
        queue(st, request, true);
}

}  // namespace fxlink::trader::responses
