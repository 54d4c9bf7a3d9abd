// The 29 forwarding callbacks of the trading session: each hands its
// arguments to the callback adapter with its own name, request family and
// operation text, and returns.
#include "trader/session/forwarding_callbacks.h"

#include <pybind11/pybind11.h>

#include <array>
#include <utility>

#include "foundation/class_registry.h"
#include "records/keys/calls.h"
#include "trader/session/callback_adapter.h"
#include "trader/session/callback_failure.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

// What CTP passes: answers (structure, pRspInfo, nRequestID, bIsLast), error
// returns (structure, pRspInfo), returns (structure), and OnRspError
// (pRspInfo, nRequestID, bIsLast).
enum class Kind { Answer, ErrorReturn, Return, Error };

struct ForwardingCallback {
    const char* name;
    PyObject* const* key;  // the interned name
    Kind kind;
    PyObject* const* family;  // kw["reqfunc"]
    const char* operation;    // kw["reqoper"]
};

using K = Kind;

// In the order in which the session class defines them.
const ForwardingCallback kCallbacks[] = {
    {"OnRspAuthenticate", &keys::OnRspAuthenticate, K::Answer, &keys::ReqQry, "请求身份认证"},
    {"OnRspUserLogin", &keys::OnRspUserLogin, K::Answer, &keys::ReqQry, "请求账户登录"},
    {"OnRspQrySettlementInfo", &keys::OnRspQrySettlementInfo, K::Answer, &keys::ReqQry, "请求查询结算单"},
    {"OnRspSettlementInfoConfirm", &keys::OnRspSettlementInfoConfirm, K::Answer, &keys::ReqQry, "请求确认结算单"},
    {"OnRspQryInvestorPosition", &keys::OnRspQryInvestorPosition, K::Answer, &keys::ReqQry, "查询持仓汇总"},
    {"OnRspQryInvestorPositionDetail", &keys::OnRspQryInvestorPositionDetail, K::Answer, &keys::ReqQry, "查询持仓明细"},
    {"OnRspQryInvestorPositionCombineDetail", &keys::OnRspQryInvestorPositionCombineDetail, K::Answer, &keys::ReqQry,
     "查询组合合约持仓明细"},
    {"OnRspQryInstrument", &keys::OnRspQryInstrument, K::Answer, &keys::ReqQry, "查询合约属性"},
    {"OnRspQryTradingAccount", &keys::OnRspQryTradingAccount, K::Answer, &keys::ReqQry, "查询账户资金"},
    {"OnRspQryOrder", &keys::OnRspQryOrder, K::Answer, &keys::ReqQry, "查询委托单"},
    {"OnRspQryTrade", &keys::OnRspQryTrade, K::Answer, &keys::ReqQry, "查询成交单"},
    {"OnErrRtnOrderInsert", &keys::OnErrRtnOrderInsert, K::ErrorReturn, &keys::OrderInsert, "报单"},
    {"OnRspOrderInsert", &keys::OnRspOrderInsert, K::Answer, &keys::OrderInsert, "报单"},
    {"OnRspCombActionInsert", &keys::OnRspCombActionInsert, K::Answer, &keys::ReqQry, "申请组合"},
    {"OnRtnCombAction", &keys::OnRtnCombAction, K::Return, &keys::ReqQry, "申请组合"},
    {"OnRspQryCombLeg", &keys::OnRspQryCombLeg, K::Answer, &keys::ReqQry, "查询组合合约"},
    {"OnErrRtnCombActionInsert", &keys::OnErrRtnCombActionInsert, K::ErrorReturn, &keys::CombActionInsert, "申请组合"},
    {"OnErrRtnOrderAction", &keys::OnErrRtnOrderAction, K::ErrorReturn, &keys::OrderAction, "撤单"},
    {"OnRspOrderAction", &keys::OnRspOrderAction, K::Answer, &keys::OrderAction, "撤单"},
    {"OnRtnOrder", &keys::OnRtnOrder, K::Return, &keys::OrderInsert, "委托单回报"},
    {"OnRtnTrade", &keys::OnRtnTrade, K::Return, &keys::OrderInsert, "成交单回报"},
    {"OnRspQryInstrumentMarginRate", &keys::OnRspQryInstrumentMarginRate, K::Answer, &keys::ReqQry, "查询合约保证金率"},
    {"OnRspQryInstrumentCommissionRate", &keys::OnRspQryInstrumentCommissionRate, K::Answer, &keys::ReqQry,
     "查询合约手续费"},
    {"OnRspQryDepthMarketData", &keys::OnRspQryDepthMarketData, K::Answer, &keys::ReqQry, "查询行情快照"},
    {"OnRspQryBrokerTradingParams", &keys::OnRspQryBrokerTradingParams, K::Answer, &keys::ReqQry,
     "查询经纪公司交易参数"},
    {"OnRspQryOptionInstrTradeCost", &keys::OnRspQryOptionInstrTradeCost, K::Answer, &keys::ReqQry, "查询期权保证金"},
    {"OnRspQryOptionInstrCommRate", &keys::OnRspQryOptionInstrCommRate, K::Answer, &keys::ReqQry, "查询期权手续费"},
    {"OnRspError", &keys::OnRspError, K::Error, &keys::ReqQry, "操作"},
    {"OnRspQryClassifiedInstrument", &keys::OnRspQryClassifiedInstrument, K::Answer, &keys::ReqQry, "查询分类合约"},
};

constexpr std::size_t kForwardingCallbacksCount = sizeof kCallbacks / sizeof kCallbacks[0];
static_assert(kForwardingCallbacksCount == 29);

std::array<PyObject*, kForwardingCallbacksCount> g_operations{};  // interned operation texts
std::array<Route, kForwardingCallbacksCount> g_routes{};

Py_ssize_t arity(Kind kind) {
    switch (kind) {
        case Kind::Answer:
            return 4;
        case Kind::ErrorReturn:
            return 2;
        case Kind::Return:
            return 1;
        default:
            return 3;
    }
}

int forward(PyObject* self, std::size_t index, PyObject* const* args, Py_ssize_t nargs) {
    const ForwardingCallback& cb = kCallbacks[index];
    if (nargs != arity(cb.kind)) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", cb.name, arity(cb.kind), nargs);
        return -1;
    }
    PyObject* rsp = Py_None;
    PyObject* info = Py_None;
    PyObject* number = Py_None;
    PyObject* last = Py_None;
    switch (cb.kind) {
        case Kind::Answer:
            rsp = args[0], info = args[1], number = args[2], last = args[3];
            break;
        case Kind::ErrorReturn:
            rsp = args[0], info = args[1];
            break;
        case Kind::Return:
            rsp = args[0];
            break;
        case Kind::Error:
            info = args[0], number = args[1], last = args[2];
            break;
    }
    TraderSession* st = session_of(self);
    if (st == nullptr) return -1;
    PyObject* kw = PyDict_New();
    if (kw == nullptr) return -1;
    if (PyDict_SetItem(kw, keys::reqfunc, *cb.family) < 0 ||
        PyDict_SetItem(kw, keys::reqoper, g_operations[index]) < 0) {
        Py_DECREF(kw);
        return -1;
    }
    int rc = forward_record(*st, g_routes[index], rsp, info, number, last, *cb.key, kw);
    Py_DECREF(kw);
    return rc;
}

template <std::size_t I>
PyObject* callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    run_callback_step(self, kCallbacks[I].name, [&] {
        if (forward(self, I, args, nargs) < 0) throw py::error_already_set();
    });
    Py_RETURN_NONE;
}

// A METH_FASTCALL function without keywords.
using FastFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

template <std::size_t... I>
constexpr std::array<FastFunction, kForwardingCallbacksCount> make_functions(std::index_sequence<I...>) {
    return {&callback<I>...};
}

constexpr std::array<FastFunction, kForwardingCallbacksCount> kFunctions =
    make_functions(std::make_index_sequence<kForwardingCallbacksCount>());

std::array<PyMethodDef, kForwardingCallbacksCount> g_defs{};

}  // namespace

void install_forwarding_callbacks(py::handle cls) {
    for (std::size_t i = 0; i < kForwardingCallbacksCount; ++i) {
        if (g_operations[i] == nullptr) {
            g_operations[i] = PyUnicode_InternFromString(kCallbacks[i].operation);
            if (g_operations[i] == nullptr) throw py::error_already_set();
            g_routes[i] = route_of(*kCallbacks[i].key);
        }
        g_defs[i] = {kCallbacks[i].name, classes::fast(kFunctions[i]), METH_FASTCALL, nullptr};
        classes::add_native_method(cls, &g_defs[i]);
    }
}

}  // namespace fxlink::trader
