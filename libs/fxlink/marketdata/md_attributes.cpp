// The session state as attributes of MdApi: one descriptor per member of
// MdState, under the name the interface fixes, so what a client reads or sets
// is what the session works with. Books, channels, configuration and threads
// are read-only (the books change in place); the trading day, the counter and
// the flags can be set.
#include <pybind11/pybind11.h>

#include "foundation/state_attributes.h"
#include "marketdata/md_state.h"

namespace py = pybind11;

namespace fxlink::marketdata {
namespace {

using ObjectAttr = attributes::ObjectAttr<MdState>;
using CounterAttr = attributes::CounterAttr<MdState>;
using FlagAttr = attributes::FlagAttr<MdState>;

const ObjectAttr kObjectAttrs[] = {
    {"_BrokerID", &MdState::broker_id, false},
    {"_UserID", &MdState::user_id, false},
    {"_Password", &MdState::password, false},
    {"mdFrontAddr", &MdState::front_arg, false},
    {"brokerID", &MdState::broker_arg, false},
    {"_MdFrontAddr", &MdState::fronts, false},
    {"lat", &MdState::latency, false},
    {"_quote_queue", &MdState::quote_queue, false},
    {"_Subscribequeue", &MdState::subscribe_queue, false},
    {"_Notify", &MdState::notify, false},
    {"_s", &MdState::session_tag, false},
    {"_FTDmaxsize", &MdState::limits, false},
    {"_TimeFrequency", &MdState::flow_control, false},
    {"_RoadOne", &MdState::response_acks, false},
    {"_sendReqQryqueue", &MdState::send_queue, false},
    {"_sendOnRspqueue", &MdState::on_rsp_queue, false},
    {"_Quote", &MdState::quote, false},
    {"_UnsubQuote", &MdState::unsubscribed, false},
    {"_SubQuote", &MdState::requested, false},
    {"threads", &MdState::threads, false},
    {"_exception_queue", &MdState::exception_queue, false},
    {"_ReqID", &MdState::req_id, false},
    {"_flowfile", &MdState::base_dir, false},
    {"_logfile", &MdState::log_dir, false},
    {"flowTrader", &MdState::flow_dir, false},
    {"blsProductionMode", &MdState::production_mode, false},
    {"CMdApi", &MdState::api, false},
    {"TradingDay", &MdState::trading_day, true},
    {"init_queue", &MdState::watchdog, false},
    {"exception", &MdState::reporter, false},
    {"CheckSubscribeMarketData", &MdState::subscriber, false},
    {"sendreqqry", &MdState::sender, false},
};

const CounterAttr kCounterAttrs[] = {
    {"_nRequestID", &MdState::request_id},
};

const FlagAttr kFlagAttrs[] = {
    {"_is_login", &MdState::is_login},
    {"Disconnected", &MdState::disconnected},
};

}  // namespace

void install_md_attributes(py::handle cls) {
    attributes::install_objects<MdState>(cls, kObjectAttrs);
    attributes::install_counters<MdState>(cls, kCounterAttrs);
    attributes::install_flags<MdState>(cls, kFlagAttrs);
}

}  // namespace fxlink::marketdata
