// Books, channels and configuration are read-only (books change in place);
// identifiers, the trading day, the spinner, the frames, counters and flags
// can be set.
#include "backtest/session_attributes.h"

#include "backtest/session_state.h"
#include "foundation/state_attributes.h"

namespace fxlink::backtest {
namespace {

using S = BacktestSession;
using Object = attributes::ObjectAttr<S>;

const Object kObjects[] = {
    {"backtest", &S::backtest, false},
    {"quote_dfs", &S::quote_dfs, false},
    {"_BrokerID", &S::BrokerID, false},
    {"_UserID", &S::UserID, false},
    {"_FrontID", &S::FrontID, true},
    {"_SessionID", &S::SessionID, true},
    {"_FTDmaxsize", &S::FTDmaxsize, false},
    {"_s", &S::s, false},
    {"_flowfile", &S::flowfile, false},
    {"_logfile", &S::logfile, false},
    {"flowTrader", &S::flowTrader, false},
    {"blsProductionMode", &S::ProductionMode, false},
    {"TradingDay", &S::TradingDay, true},
    {"progresss", &S::progresss, true},
    {"_Reqqueue", &S::Reqqueue, false},
    {"_Notify", &S::Notify, false},
    {"_Subscribequeue", &S::Subscribequeue, false},
    {"_quote_queue", &S::quote_queue, false},
    {"_RoadOne", &S::RoadOne, false},
    {"_sendReqQryqueue", &S::sendReqQryqueue, false},
    {"_sendOnRspqueue", &S::sendOnRspqueue, false},
    {"_OnRtnOrderqueue", &S::OnRtnOrderqueue, false},
    {"_OnRtnTradequeue", &S::OnRtnTradequeue, false},
    {"_BackSuccFail", &S::BackSuccFail, false},
    {"_ReturnData", &S::ReturnData, false},
    {"_save_data_queue", &S::save_data_queue, false},
    {"_exception_queue", &S::exception_queue, false},
    {"_ProductPropertyDict", &S::ProductPropertyDict, false},
    {"_ProductPropertyData", &S::ProductPropertyData, true},
    {"_Position", &S::Position, false},
    {"_AccountDict", &S::AccountDict, false},
    {"_result_data", &S::result_data, false},
    {"_Quote", &S::Quote, false},
    {"_UnsubQuote", &S::UnsubQuote, false},
    {"_DepthMarketData", &S::DepthMarketData, false},
    {"_OrderDict", &S::OrderDict, false},
    {"_TradeDict", &S::TradeDict, false},
    {"_PositionDict", &S::PositionDict, false},
    {"_PositionDetailDict", &S::PositionDetailDict, false},
    {"_PositionCombineDetailDict", &S::PositionCombineDetailDict, false},
    {"_CancelOrderDict", &S::CancelOrderDict, false},
    {"_ReqID", &S::ReqID, false},
    {"_AccountData", &S::AccountData, true},
    {"_PositionData", &S::PositionData, true},
    {"_PositionDetailData", &S::PositionDetailData, true},
    {"_PositionCombineDetailData", &S::PositionCombineDetailData, true},
    {"_OrderData", &S::OrderData, true},
    {"_TradeData", &S::TradeData, true},
    {"data_lock", &S::data_lock, false},
    {"threads", &S::threads, false},
    {"sendreqqry", &S::sendreqqry, false},
    {"sendrsp", &S::sendrsp, false},
    {"newquote", &S::newquote, false},
    {"testquote", &S::testquote, false},
    {"reqoperation", &S::reqoperation, false},
    {"savedata", &S::savedata, false},
    {"exception", &S::exception, false},
};

const attributes::CounterAttr<S> kCounters[] = {
    {"_nRequestID", &S::nRequestID},
    {"_OrderRef", &S::OrderRef},
};

const attributes::FlagAttr<S> kFlags[] = {
    {"_is_login", &S::is_login},
    {"Disconnected", &S::Disconnected},
};

}  // namespace

void install_attributes(pybind11::handle cls) {
    attributes::install_objects<S>(cls, kObjects);
    attributes::install_counters<S>(cls, kCounters);
    attributes::install_flags<S>(cls, kFlags);
}

}  // namespace fxlink::backtest
