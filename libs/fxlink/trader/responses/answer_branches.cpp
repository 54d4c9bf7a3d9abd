#include "trader/responses/answer_branches.h"

#include "records/keys/calls.h"

namespace fxlink::trader::responses {
namespace {

struct BranchRow {
    PyObject* const* callback;  // the interned callback name
    Branch live;
    Branch backtest;  // nullptr: the backtest session runs no branch
};

// Every answer the response processor acts on, beyond its error and empty
// steps; answers of other callbacks are only acknowledged. The live branch,
// then the backtest one.
const BranchRow kBranches[] = {
    // The login chain.
    {&keys::OnRspAuthenticate, on_authenticate, on_authenticate},
    {&keys::OnRspUserLogin, on_user_login, on_user_login},
    {&keys::OnRspQrySettlementInfo, on_settlement_info, on_settlement_info},
    {&keys::OnRspSettlementInfoConfirm, on_settlement_confirm, on_settlement_confirm},
    // The instrument table.
    {&keys::OnRspQryInstrument, on_instrument, on_instrument},
    {&keys::OnRspQryClassifiedInstrument, on_classified_instrument, on_classified_instrument},
    // The books.
    {&keys::OnRspQryTradingAccount, on_trading_account, on_trading_account_backtest},
    {&keys::OnRspQryInvestorPosition, on_position_answer, on_position_answer},
    {&keys::OnRspQryInvestorPositionDetail, on_position_detail, on_position_detail},
    {&keys::OnRspQryInvestorPositionCombineDetail, on_combination_detail_answer, on_combination_detail_answer},
    {&keys::OnRspQryCombLeg, on_combination_leg_answer, nullptr},
    {&keys::OnRspQryOrder, on_order_answer, on_order_answer},
    {&keys::OnRspQryTrade, on_trade_answer, on_trade_answer},
    {&keys::OnRspQryDepthMarketData, on_snapshot_answer, on_snapshot_answer_backtest},
    // The rates.
    {&keys::OnRspQryInstrumentMarginRate, on_margin_rate, on_margin_rate},
    {&keys::OnRspQryInstrumentCommissionRate, on_commission_rate, on_commission_rate},
    {&keys::OnRspQryOptionInstrTradeCost, on_option_cost, on_option_cost},
    {&keys::OnRspQryOptionInstrCommRate, on_option_commission, on_option_commission},
    {&keys::OnRspQryBrokerTradingParams, on_broker_trading_params, on_broker_trading_params},
};

}  // namespace

Branch find_branch(PyObject* callback_name, bool backtest) {
    if (!PyUnicode_Check(callback_name)) return nullptr;
    auto branch = [backtest](const BranchRow& row) { return backtest ? row.backtest : row.live; };
    // The adapter labels records with the interned names: one pass by identity.
    for (const BranchRow& row : kBranches)
        if (*row.callback == callback_name) return branch(row);
    for (const BranchRow& row : kBranches) {
        const int equal = PyUnicode_Compare(callback_name, *row.callback);
        if (equal == 0) return branch(row);
        if (equal == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return nullptr;
}

}  // namespace fxlink::trader::responses
