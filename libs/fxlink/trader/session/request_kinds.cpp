/*
 * Holds the table that says, for each request the builder can send, which binding structure it
 * needs, how that structure is filled, which family it belongs to and which cache test applies.
 * find_request_kind gives the row's index, which then selects the structure class, the operation
 * text and, in the builder, the bound API method. The fill functions run before a request is
 * numbered, so one that raises stops the request there. Structure classes and operation texts are
 * obtained on first use and kept in arrays parallel to the table.
 */
#include "trader/session/request_kinds.h"

#include <array>

#include "records/keys/account.h"
#include "records/keys/calls.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/keys/session.h"
#include "trader/session/code_tables.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

void fill_authenticate(RequestContext& c) {
    set_field(c.structure, keys::BrokerID, c.st.BrokerID.ptr());
    set_field(c.structure, keys::UserID, c.st.UserID.ptr());
    set_field(c.structure, keys::AppID, c.st.AppID.ptr());
    set_field(c.structure, keys::AuthCode, c.st.AuthCode.ptr());
}

void fill_login(RequestContext& c) {
    set_field(c.structure, keys::BrokerID, c.st.BrokerID.ptr());
    set_field(c.structure, keys::UserID, c.st.UserID.ptr());
    set_field(c.structure, keys::Password, c.st.Password.ptr());
    set_field(c.structure, keys::UserProductInfo, keys::empty);
}

// Stands in the table because send_request calls fill without a null test; the structure goes out
// as constructed.
void fill_nothing(RequestContext&) {}

void fill_account_pair(RequestContext& c) { set_account_pair(c); }

// Sets no account pair. TradingType and ClassType are filled in either case, with the zero code
// when the record leaves them out.
void fill_classified_instrument(RequestContext& c) {
    copy_if_present(c, keys::ExchangeID);
    copy_or_default(c, keys::TradingType, keys::zero_code);
    copy_or_default(c, keys::ClassType, keys::zero_code);
}

// An InstrumentID that is present but empty is left out here, while
// fill_pair_and_instrument_if_present copies it as it is.
void fill_pair_and_instrument(RequestContext& c) {
    set_account_pair(c);
    copy_if_non_empty(c, keys::InstrumentID);
}

void fill_combine_detail(RequestContext& c) {
    set_account_pair(c);
    copy_or_default(c, keys::CombInstrumentID, keys::empty);
}

// The product class is taken from the instrument table, not from the record, so an instrument that
// is not in ProductPropertyDict raises KeyError and the query is not sent.
void fill_depth_market_data(RequestContext& c) {
    py::object instrument = required(c.kw, keys::InstrumentID);
    py::object record = required(c.st.ProductPropertyDict.ptr(), instrument.ptr());
    set_field(c.structure, keys::ProductClass, required(record.ptr(), keys::ProductClass).ptr());
    set_field(c.structure, keys::InstrumentID, instrument.ptr());
}

void fill_order_query(RequestContext& c) {
    set_account_pair(c);
    copy_if_present(c, keys::ExchangeID);
    copy_if_present(c, keys::OrderSysID);
}

void fill_trade_query(RequestContext& c) {
    set_account_pair(c);
    copy_if_present(c, keys::InstrumentID);
    copy_if_present(c, keys::ExchangeID);
    copy_if_present(c, keys::TradeID);
}

// The hedge flag is fixed to speculation; a HedgeFlag in the caller's record is ignored.
void fill_margin_rate(RequestContext& c) {
    set_account_pair(c);
    set_field(c.structure, keys::HedgeFlag, keys::speculation_code);
    copy_if_present(c, keys::InstrumentID);
}

void fill_pair_and_instrument_if_present(RequestContext& c) {
    set_account_pair(c);
    copy_if_present(c, keys::InstrumentID);
}

void fill_trading_params(RequestContext& c) {
    set_account_pair(c);
    set_field(c.structure, keys::CurrencyID, keys::CNY);
}

// The record must hold all four keys: a missing one raises instead of leaving its field unset.
void fill_option_trade_cost(RequestContext& c) {
    set_account_pair(c);
    copy_required(c, keys::InstrumentID);
    copy_required(c, keys::HedgeFlag);
    copy_required(c, keys::InputPrice);
    copy_required(c, keys::UnderlyingPrice);
}

// Direction and CombDirection arrive as words and are translated through the code tables; a word
// missing there raises. HedgeFlag is copied untranslated, so the record has to hold the code
// itself.
void fill_comb_action(RequestContext& c) {
    set_account_pair(c);
    copy_required(c, keys::InstrumentID);
    copy_required(c, keys::ExchangeID);
    copy_required(c, keys::Volume);
    set_field(c.structure, keys::Direction, code_of(direction_table(), required(c.kw, keys::Direction).ptr()).ptr());
    set_field(c.structure, keys::CombDirection,
              code_of(comb_direction_table(), required(c.kw, keys::CombDirection).ptr()).ptr());
    copy_required(c, keys::HedgeFlag);
}

void fill_comb_leg(RequestContext& c) { copy_required(c, keys::LegInstrumentID); }

using F = Family;
using C = CacheTest;

// A row's position is its index everywhere: ReqOrderInsert, the 14th row, uses slot 13 of the
// class, text and method arrays. Names are stored as addresses of the key variables, so the key
// objects are read at lookup time and not when the table is set up. The family decides the queue:
// ReqCombActionInsert is marked ReqQry, so it goes out through the query queue.
const RequestKind kKinds[] = {
    {&keys::ReqAuthenticate, "请求身份认证", "CThostFtdcReqAuthenticateField", F::ReqQry, C::None, fill_authenticate},
    {&keys::ReqUserLogin, "请求账户登录", "CThostFtdcReqUserLoginField", F::ReqQry, C::None, fill_login},
    {&keys::ReqQrySettlementInfo, "请求查询结算单", "CThostFtdcQrySettlementInfoField", F::ReqQry, C::None,
     fill_account_pair},
    {&keys::ReqSettlementInfoConfirm, "请求确认结算单", "CThostFtdcSettlementInfoConfirmField", F::ReqQry, C::None,
     fill_account_pair},
    {&keys::ReqQryInstrument, "查询合约属性", "CThostFtdcQryInstrumentField", F::ReqQry, C::None, fill_nothing},
    {&keys::ReqQryClassifiedInstrument, "查询分类合约属性", "CThostFtdcQryClassifiedInstrumentField", F::ReqQry,
     C::None, fill_classified_instrument},
    {&keys::ReqQryTradingAccount, "查询账户资金", "CThostFtdcQryTradingAccountField", F::ReqQry, C::None,
     fill_account_pair},
    {&keys::ReqQryInvestorPositionDetail, "查询账户持仓明细", "CThostFtdcQryInvestorPositionDetailField", F::ReqQry,
     C::None, fill_pair_and_instrument},
    {&keys::ReqQryInvestorPosition, "查询账户持仓汇总", "CThostFtdcQryInvestorPositionField", F::ReqQry, C::None,
     fill_pair_and_instrument},
    {&keys::ReqQryInvestorPositionCombineDetail, "查询账户组合持仓明细",
     "CThostFtdcQryInvestorPositionCombineDetailField", F::ReqQry, C::None, fill_combine_detail},
    {&keys::ReqQryDepthMarketData, "查询合约行情快照", "CThostFtdcQryDepthMarketDataField", F::ReqQry, C::None,
     fill_depth_market_data},
    {&keys::ReqQryOrder, "查询委托单", "CThostFtdcQryOrderField", F::ReqQry, C::None, fill_order_query},
    {&keys::ReqQryTrade, "查询成交单", "CThostFtdcQryTradeField", F::ReqQry, C::None, fill_trade_query},
    {&keys::ReqOrderInsert, "报单", "CThostFtdcInputOrderField", F::OrderInsert, C::None, fill_order_insert},
    {&keys::ReqOrderAction, "撤单", "CThostFtdcInputOrderActionField", F::OrderAction, C::None, fill_order_action},
    {&keys::ReqQryInstrumentMarginRate, "查询合约保证金率", "CThostFtdcQryInstrumentMarginRateField", F::ReqQry,
     C::MarginRate, fill_margin_rate},
    {&keys::ReqQryInstrumentCommissionRate, "查询合约手续费", "CThostFtdcQryInstrumentCommissionRateField", F::ReqQry,
     C::CommissionRate, fill_pair_and_instrument_if_present},
    {&keys::ReqQryBrokerTradingParams, "查询经纪公司交易参数", "CThostFtdcQryBrokerTradingParamsField", F::ReqQry,
     C::None, fill_trading_params},
    {&keys::ReqQryOptionInstrTradeCost, "查询期权保证金", "CThostFtdcQryOptionInstrTradeCostField", F::ReqQry,
     C::OptionTradeCost, fill_option_trade_cost},
    {&keys::ReqQryOptionInstrCommRate, "查询期权手续费", "CThostFtdcQryOptionInstrCommRateField", F::ReqQry,
     C::OptionCommRate, fill_pair_and_instrument_if_present},
    {&keys::ReqCombActionInsert, "申请组合录入请求", "CThostFtdcInputCombActionField", F::ReqQry, C::None,
     fill_comb_action},
    {&keys::ReqQryCombLeg, "组合腿信息查询", "CThostFtdcQryCombLegField", F::ReqQry, C::None, fill_comb_leg},
};

// Adding or removing a row without changing kRequestKindCount fails here, before the loops and
// slot arrays could get out of step with the table.
static_assert(sizeof kKinds / sizeof kKinds[0] == kRequestKindCount);

std::array<PyObject*, kRequestKindCount> g_request_kinds_operations{};  // interned texts, made on first use
std::array<PyObject*, kRequestKindCount> g_classes{};                   // structure classes, looked up on first use

}  // namespace

const RequestKind* request_kinds() { return kKinds; }

// The first pass compares addresses only, which settles names passed as the shared key objects;
// the second compares text, so an equal string built at run time is still found. Anything that is
// not a str gives -1, as does an unknown name.
int find_request_kind(PyObject* name) {
    if (!PyUnicode_Check(name)) return -1;
    for (std::size_t i = 0; i < kRequestKindCount; ++i)
        if (*kKinds[i].name == name) return static_cast<int>(i);
    for (std::size_t i = 0; i < kRequestKindCount; ++i)
        if (PyUnicode_Compare(*kKinds[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

// The caller gets a borrowed reference; the slot keeps the text alive.
PyObject* operation_text(std::size_t index) {
    PyObject*& slot = g_request_kinds_operations[index];
    if (slot == nullptr) {
        slot = PyUnicode_InternFromString(kKinds[index].operation);
        if (slot == nullptr) throw py::error_already_set();
    }
    return slot;
}

// The class is looked up once, but each call makes a new instance, since a queued request holds on
// to its own structure.
py::object new_structure(std::size_t index) {
    PyObject* cls = binding_name(g_classes[index], kKinds[index].structure);
    PyObject* structure = PyObject_CallNoArgs(cls);
    if (structure == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(structure);
}

PyObject* family_text(Family family) {
    switch (family) {
        case Family::OrderInsert:
            return keys::OrderInsert;
        case Family::OrderAction:
            return keys::OrderAction;
        default:
            return keys::ReqQry;
    }
}

}  // namespace fxlink::trader
