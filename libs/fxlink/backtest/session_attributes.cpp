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

// Each row pairs a Python attribute name with the member behind it; the third field says whether
// Python may set it. The names are what scripts look up, so their spelling, progresss included, is
// part of the interface. The garbage collector's functions below walk this same table: a new
// object member belongs either here or in both of their extra lists, or cycles through it are
// never found.
const Object kObjects[] = {
    {"backtest", &S::backtest, false},
    {"quote_dfs", &S::quote_dfs, false},
    {"_BrokerID", &S::BrokerID, false},
    {"_UserID", &S::UserID, false},
    {"_FrontID", &S::FrontID, true},
    {"_SessionID", &S::SessionID, true},
    {"_FTDmaxsize", &S::FTDmaxsize, false},
    {"_s", &S::subdirectory_name, false},
    {"_flowfile", &S::base_dir, false},
    {"_logfile", &S::log_dir, false},
    {"flowTrader", &S::flow_dir, false},
    {"blsProductionMode", &S::ProductionMode, false},
    {"TradingDay", &S::TradingDay, true},
    {"progresss", &S::spinner, true},
    {"_Reqqueue", &S::Reqqueue, false},
    {"_Notify", &S::Notify, false},
    {"_Subscribequeue", &S::Subscribequeue, false},
    {"_quote_queue", &S::quote_queue, false},
    {"_RoadOne", &S::response_acks, false},
    {"_sendReqQryqueue", &S::sendReqQryqueue, false},
    {"_sendOnRspqueue", &S::sendOnRspqueue, false},
    {"_OnRtnOrderqueue", &S::OnRtnOrderqueue, false},
    {"_OnRtnTradequeue", &S::OnRtnTradequeue, false},
    {"_BackSuccFail", &S::unclaimed_outcomes, false},
    {"_ReturnData", &S::unclaimed_query_results, false},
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
    {"_OrderData", &S::OrderData, true, true},
    {"_TradeData", &S::TradeData, true},
    {"data_lock", &S::data_lock, false},
    {"threads", &S::threads, false},
    {"sendreqqry", &S::query_sender, false},
    {"sendrsp", &S::response_processor, false},
    {"newquote", &S::quote_processor, false},
    {"testquote", &S::replay_feeder, false},
    {"reqoperation", &S::command_thread, false},
    {"savedata", &S::snapshot_writer, false},
    {"exception", &S::exception_reader, false},
};

// Atomics rather than Python objects, so they need their own descriptors and have no part in
// garbage collection.
const attributes::CounterAttr<S> kCounters[] = {
    {"_nRequestID", &S::nRequestID},
    {"_OrderRef", &S::OrderRef},
};

const attributes::FlagAttr<S> kFlags[] = {
    {"_is_login", &S::is_login},
    {"Disconnected", &S::Disconnected},
};

}  // namespace

// Reports each owned reference to the collector. It must neither run Python code nor change a
// reference count. hooked_quotes is left out because it is kept for identity only and not owned.
int traverse_state(BacktestSession& st, visitproc visit, void* arg) {
    if (int rc = attributes::visit_objects<S>(st, kObjects, visit, arg)) return rc;
    // These members have no Python attribute, so the table does not cover them. Py_VISIT skips
    // null pointers and itself returns from this function when visit gives a nonzero result; it
    // relies on the parameter names visit and arg.
    for (const pybind11::object* member :
         {&st.end_probe, &st.quote_day, &st.quote_constants, &st.dropped_quote_ids, &st.command_body})
        Py_VISIT(member->ptr());
    return 0;
}

// Breaks reference cycles by dropping the references traverse_state reports; the two must cover
// the same members.
void clear_state(BacktestSession& st) {
    attributes::clear_objects<S>(st, kObjects);
    // Moving into a local empties the member first, and the reference is released at the end of
    // each pass. Code run by that release then finds an empty member, not an object being
    // destroyed.
    for (pybind11::object* member :
         {&st.end_probe, &st.quote_day, &st.quote_constants, &st.dropped_quote_ids, &st.command_body})
        pybind11::object gone = std::move(*member);
}

// Only members in the three tables become attributes; the replay counters, the stop flags and
// end_probe stay internal.
void install_attributes(pybind11::handle cls) {
    attributes::install_objects<S>(cls, kObjects);
    attributes::install_counters<S>(cls, kCounters);
    attributes::install_flags<S>(cls, kFlags);
}

}  // namespace fxlink::backtest
