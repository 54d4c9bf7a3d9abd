// The 29 forwarding callbacks of the trading session: each hands its
// arguments to the callback adapter with its own name, request family and
// operation text, and returns.
#include "trader/session/forwarding_callbacks.h"

#include <pybind11/pybind11.h>

#include <array>
#include <utility>

#include "foundation/owned.h"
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

// One callback's fixed properties. key and family point at the variables that hold the interned
// texts, not at the texts: those addresses are known at compile time, so the table can be
// constexpr, while the Python strings exist only at run time and are read through the pointers
// when needed.
struct ForwardingCallback {
    const char* name;
    PyObject* const* key;  // the interned name
    Kind kind;
    PyObject* const* family;  // kw["reqfunc"]
    const char* operation;    // kw["reqoper"]
};

using K = Kind;

// In the order in which the session class defines them.
constexpr ForwardingCallback kCallbacks[] = {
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

// Sizes the two arrays below, so they grow with the table. The assertion makes adding or removing
// a callback a deliberate change, as the rows further down have to follow.
constexpr std::size_t kForwardingCallbacksCount = sizeof kCallbacks / sizeof kCallbacks[0];
static_assert(kForwardingCallbacksCount == 29);

// Entry i belongs to kCallbacks[i]. The entries are null until install_forwarding_callback_texts
// has run; afterwards each holds a reference that this code keeps for good, so forward can use it
// without counting.
std::array<PyObject*, kForwardingCallbacksCount> g_operations{};  // interned operation texts
// Entry i is derived once from the name of callback i, which spares forward a lookup on each call.
std::array<Route, kForwardingCallbacksCount> g_routes{};

// Brings the four argument shapes to one and passes the record on. Returns a negative value with a
// Python error set on failure. For OnRtnOrder, index 19 and kind Return, rsp is a[0] while info,
// number and last stay None. For OnRspError, index 27, rsp stays None and the three arguments fill
// the others.
int forward(TraderSession& st, std::size_t index, methods::Args a) {
    const ForwardingCallback& cb = kCallbacks[index];
    // What the kind does not supply goes on as None, so forward_record gets a valid object in
    // every place. All four are borrowed references, which the caller's arguments keep alive
    // during the call.
    PyObject* rsp = Py_None;
    PyObject* info = Py_None;
    PyObject* number = Py_None;
    PyObject* last = Py_None;
    // The kind decides how many arguments are read: four for Answer, two for ErrorReturn, one for
    // Return and three for Error. The callback's row in kForwardingCallbackRows must declare the
    // same number in the same order, so a change of kind needs a change of the row.
    switch (cb.kind) {
        case Kind::Answer:
            rsp = a[0], info = a[1], number = a[2], last = a[3];
            break;
        case Kind::ErrorReturn:
            rsp = a[0], info = a[1];
            break;
        case Kind::Return:
            rsp = a[0];
            break;
        case Kind::Error:
            info = a[0], number = a[1], last = a[2];
            break;
    }
    // A new dict for each call, so records that are waiting at the same time do not share their
    // keywords.
    PyObject* made = PyDict_New();
    if (made == nullptr) return -1;
    Owned kw = Owned::steal(made);  // held through the record's put, which may wait
    // The dict takes its own references to the keys and values. The operation text must already be
    // interned here, so the install function has to run before the first callback arrives. If
    // either insertion fails, kw releases the dict on return.
    if (PyDict_SetItem(kw.get(), keys::reqfunc, *cb.family) < 0 ||
        PyDict_SetItem(kw.get(), keys::reqoper, g_operations[index]) < 0)
        return -1;
    // The route and the name key come from the same index as the texts, so one wrong index would
    // send the whole record out as another callback's.
    return forward_record(st, g_routes[index], rsp, info, number, last, *cb.key, kw.get());
}

// Makes a separate function for each callback. A table row holds a plain function without room for
// an index, so the index is fixed at compile time: forwarded<19> runs forward(st, 19, a) and
// thereby uses entry 19 of kCallbacks, g_operations and g_routes. The session arrives as st, so
// self is not needed.
template <std::size_t I>
void forwarded(PyObject*, TraderSession& st, methods::Args a) {
    // error_already_set takes over the pending Python error, so forward must have set one whenever
    // it returns a negative value.
    if (forward(st, I, a) < 0) throw py::error_already_set();
}

using methods::arg;

// Row I forwards kCallbacks[I], with CTP's parameters of its kind.
constexpr methods::Row kForwardingCallbackRows[] = {
    {"OnRspAuthenticate",
     session_callback<forwarded<0>>,
     {arg("pRspAuthenticateField"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspUserLogin",
     session_callback<forwarded<1>>,
     {arg("pRspUserLogin"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQrySettlementInfo",
     session_callback<forwarded<2>>,
     {arg("pSettlementInfo"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspSettlementInfoConfirm",
     session_callback<forwarded<3>>,
     {arg("pSettlementInfoConfirm"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryInvestorPosition",
     session_callback<forwarded<4>>,
     {arg("pInvestorPosition"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryInvestorPositionDetail",
     session_callback<forwarded<5>>,
     {arg("pInvestorPositionDetail"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryInvestorPositionCombineDetail",
     session_callback<forwarded<6>>,
     {arg("pInvestorPositionCombineDetail"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryInstrument",
     session_callback<forwarded<7>>,
     {arg("pInstrument"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryTradingAccount",
     session_callback<forwarded<8>>,
     {arg("pTradingAccount"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryOrder",
     session_callback<forwarded<9>>,
     {arg("pOrder"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryTrade",
     session_callback<forwarded<10>>,
     {arg("pTrade"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnErrRtnOrderInsert", session_callback<forwarded<11>>, {arg("pInputOrder"), arg("pRspInfo")}, nullptr},
    {"OnRspOrderInsert",
     session_callback<forwarded<12>>,
     {arg("pInputOrder"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspCombActionInsert",
     session_callback<forwarded<13>>,
     {arg("pInputCombAction"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRtnCombAction", session_callback<forwarded<14>>, {arg("pCombAction")}, nullptr},
    {"OnRspQryCombLeg",
     session_callback<forwarded<15>>,
     {arg("pCombLeg"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnErrRtnCombActionInsert", session_callback<forwarded<16>>, {arg("pInputCombAction"), arg("pRspInfo")}, nullptr},
    {"OnErrRtnOrderAction", session_callback<forwarded<17>>, {arg("pOrderAction"), arg("pRspInfo")}, nullptr},
    {"OnRspOrderAction",
     session_callback<forwarded<18>>,
     {arg("pInputOrderAction"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRtnOrder", session_callback<forwarded<19>>, {arg("pOrder")}, nullptr},
    {"OnRtnTrade", session_callback<forwarded<20>>, {arg("pTrade")}, nullptr},
    {"OnRspQryInstrumentMarginRate",
     session_callback<forwarded<21>>,
     {arg("pInstrumentMarginRate"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryInstrumentCommissionRate",
     session_callback<forwarded<22>>,
     {arg("pInstrumentCommissionRate"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryDepthMarketData",
     session_callback<forwarded<23>>,
     {arg("pDepthMarketData"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryBrokerTradingParams",
     session_callback<forwarded<24>>,
     {arg("pBrokerTradingParams"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryOptionInstrTradeCost",
     session_callback<forwarded<25>>,
     {arg("pOptionInstrTradeCost"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspQryOptionInstrCommRate",
     session_callback<forwarded<26>>,
     {arg("pOptionInstrCommRate"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
    {"OnRspError", session_callback<forwarded<27>>, {arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")}, nullptr},
    {"OnRspQryClassifiedInstrument",
     session_callback<forwarded<28>>,
     {arg("pInstrument"), arg("pRspInfo"), arg("nRequestID"), arg("bIsLast")},
     nullptr},
};

// Text comparison that can run at compile time, which strcmp is not specified to do. The loop
// stops at the first difference or at the end of a.
constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    // Equal only if both texts ended together. OnRspQryInstrument against
    // OnRspQryInstrumentMarginRate stops with the end of the first against 'M' and gives false, so
    // a name that merely begins another does not match.
    return *a == *b;
}

// Compares the two tables by position. What it compares is the names: the number in forwarded<I>
// is written by hand and has to equal the row's position, so inserting a callback in the middle
// means renumbering every row after it.
constexpr bool rows_follow_callbacks() {
    // The lengths are compared first, so the loop below cannot index past the end of the shorter
    // table.
    if (sizeof kForwardingCallbackRows / sizeof kForwardingCallbackRows[0] != kForwardingCallbacksCount) return false;
    for (std::size_t i = 0; i < kForwardingCallbacksCount; ++i)
        if (!same_text(kForwardingCallbackRows[i].name, kCallbacks[i].name)) return false;
    return true;
}
static_assert(rows_follow_callbacks(), "row I of the table forwards callback I");

}  // namespace

extern const methods::Table forwarding_callback_methods{kForwardingCallbackRows};

// Interns the operation texts and works out the routes. It has to run with the GIL held, after the
// callback names in keys are interned, since route_of reads them, and before a session can receive
// callbacks. The handle argument is not used.
void install_forwarding_callback_texts(py::handle) {
    for (std::size_t i = 0; i < kForwardingCallbacksCount; ++i) {
        // An entry that is already filled is left alone, so a repeated call neither loses a
        // reference nor replaces a text in use.
        if (g_operations[i] != nullptr) continue;
        g_operations[i] = PyUnicode_InternFromString(kCallbacks[i].operation);
        // The Python error set by the failed interning is passed on as an exception, and the
        // remaining entries stay unfilled.
        if (g_operations[i] == nullptr) throw py::error_already_set();
        g_routes[i] = route_of(*kCallbacks[i].key);
    }
}

}  // namespace fxlink::trader
