/*
 * Fills a new session in one pass, on the caller's thread and without starting any other.
 * Identifiers and client channels come first, then the session's own channels, the books, and last
 * the registries and indexes that work on those books. Much of this state is shared by reference:
 * the client's queues, the limits dict behind the flow control, and the journal the trade index
 * uses. Replacing such an object later, instead of changing it in place, would separate its users.
 */
#include "trader/session/initial_state.h"

#include "foundation/grown_book.h"
#include "foundation/host.h"
#include "records/keys/session.h"
#include "trader/orders/alive_orders.h"
#include "trader/orders/order_book_index.h"
#include "trader/orders/order_risk.h"
#include "trader/orders/trade_index.h"
#include "trader/positions/detail_index.h"
#include "trader/rates/close_pricing.h"
#include "trader/rates/fill_ordering.h"
#include "trader/rates/frozen_totals.h"
#include "trader/responses/product_index.h"
#include "trader/returns/orders_in_flight.h"
#include "trader/session/login_chain_steps.h"
#include "trader/session/request_results.h"
#include "trader/session/waiting_requeries.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader {
namespace {

// Every call makes a separate channel, so no two fields below share one.
py::object channel() { return host().ThreadChan(); }

// A frame with no rows and no columns: code that selects a column by name fails until real data
// replaces it.
py::object empty_frame() { return host().polars.attr("DataFrame")(); }

// The broker trading parameters the session works with.
py::dict trading_params() {
    // Built anew on each call, so a session that changes an entry does not affect another session.
    // The values are text codes, not numbers: "2" would not compare equal to 2.
    py::dict d;
    d["Algorithm"] = "2";
    d["AvailIncludeCloseProfit"] = "0";
    d["CurrencyID"] = "CNY";
    d["MarginPriceType"] = "4";
    d["OptionRoyaltyPriceType"] = "5";
    return d;
}

// Operation texts of the answers, by callback name.
py::dict operation_texts() {
    py::dict d;
    d["OnRspAuthenticate"] = "请求身份认证";
    d["OnRspUserLogin"] = "请求账户登录";
    d["OnRspQrySettlementInfo"] = "请求查询结算单";
    d["OnRspSettlementInfoConfirm"] = "请求确认结算单";
    d["OnRspQryInvestorPosition"] = "查询持仓";
    d["OnRspQryInvestorPositionDetail"] = "查询持仓明细";
    d["OnRspQryInstrument"] = "查询合约属性";
    d["OnRspQryTradingAccount"] = "请求查询账户资金";
    d["OnRspQryOrder"] = "请求查询委托单";
    d["OnRspQryTrade"] = "请求查询成交单";
    d["OnRspQryDepthMarketData"] = "查询行情快照";
    d["OnRspOrderInsert"] = "下单";
    d["OnRspOrderAction"] = "撤单";
    d["OnRspQryInstrumentMarginRate"] = "查询保证金率";
    d["OnRspQryInstrumentCommissionRate"] = "查询手续费率";
    d["OnRspQryClassifiedInstrument"] = "查询分类合约属性";
    d["OnRspQryBrokerTradingParams"] = "查询经纪公司交易参数";
    return d;
}

}  // namespace

// FTDmaxsize must be set beforehand, since the flow-control channels are built from it. An
// exception from a Python call leaves `st` partly filled.
void create_initial_state(TraderSession& st, const ClientChannels& client) {
    py::str placeholder(keys::ovapi);
    // fill_order_insert builds each order_id from FrontID and SessionID, so an id made while the
    // placeholder stands would contain it.
    st.FrontID = placeholder;
    st.SessionID = placeholder;
    st.order_request_ids = py::list();
    st.ReqID = py::dict();
    st.TradingDay = py::none();
    st.spinner = py::bool_(false);

    // These assignments share the client's objects and copy nothing: what the session puts into a
    // queue is seen by the client holding the same queue.
    st.Reqqueue = client.Reqqueue;
    st.Orderqueue = client.Orderqueue;
    st.Notify = client.Notify;
    st.Subscribequeue = client.Subscribequeue;
    st.quote_queue = client.quote_queue;
    st.MarketDataqueue = client.MarketDataqueue;
    st.OVexception_queue = client.OVexception_queue;

    // The limits dict itself is passed, not a copy. LivePipeline::apply_front_limits later
    // rewrites its entries in place, which is how new rates can reach a channel that already
    // exists.
    st.flow_control = host().ThreadChan("maxsize"_a = 1, "maxlen"_a = st.FTDmaxsize);
    st.flow_control.attr("put")(1);  // the ConnectToken
    st.response_acks = host().ThreadChan("maxlen"_a = st.FTDmaxsize);
    st.sendReqQryqueue = channel();
    st.sendReqQryqueue_order = channel();
    st.sendOnRspqueue = channel();
    st.OnRtnOrderqueue = channel();
    st.OnRtnTradequeue = channel();
    st.unclaimed_outcomes = channel();
    st.unclaimed_query_results = channel();
    st.unclaimed_order_results = channel();
    st.save_data_queue = channel();
    st.exception_queue = channel();

    st.Quote = py::dict();
    st.UnsubQuote = py::set();
    st.DepthMarketData = py::dict();
    st.ProductPropertyDict = py::dict();
    st.ProductPropertyData = empty_frame();
    st.CombInstrumentIDs = py::dict();
    st.CombLegIndex = py::dict();
    st.AccountDict = py::dict();
    st.AccountData = empty_frame();
    st.PositionDict = py::dict();
    st.PositionData = empty_frame();
    st.PositionDetailDict = py::dict();
    st.PositionDetailData = empty_frame();
    st.PositionCombineDetailDict = py::dict();
    st.PositionCombineDetailData = empty_frame();
    st.Position = py::dict();
    st.OrderDict = py::dict();
    st.OrderData = empty_frame();
    st.TradeDict = py::dict();
    st.TradeData = empty_frame();
    st.order_trade = py::dict();
    st.order_ComTradeID = py::dict();
    st.snapshot_mid_dict = py::dict();
    st.TradingParams = trading_params();
    st.operation_texts = operation_texts();

    st.results = make_request_results();
    st.chain = make_login_chain_steps();
    st.waiting_requeries = make_waiting_requeries();
    // These helpers receive the whole session instead of returning a value, so they are called
    // once the books above exist.
    make_product_index(st);
    make_alive_order_index(st);
    st.order_index = std::make_shared<orders::OrderBookIndex>();
    st.order_risk_sums = std::make_shared<orders::OrderRiskSums>();
    st.trade_stores = std::make_shared<dicts::StoreJournal>();
    st.trade_index = std::make_shared<orders::TradeIndex>();
    // The index gets a raw pointer, while `st` owns the journal through trade_stores. Whoever
    // replaces trade_stores must call use_journal again, or the index is left with a dangling
    // pointer.
    st.trade_index->use_journal(st.trade_stores.get());
    st.trade_keys = std::make_shared<rates::TradeKeyCache>();
    st.close_pricing = std::make_shared<rates::ClosePricing>();
    // Two separate instances of one type: what one has indexed is not visible in the other.
    st.detail_reads = std::make_shared<positions::DetailIndex>();
    st.marking_details = std::make_shared<positions::DetailIndex>();
    make_frozen_totals(st);
    st.in_flight = make_orders_in_flight();
    // Reentrant: a thread already holding the lock can take it again in a nested call without
    // blocking itself.
    st.data_lock = host().threading.attr("RLock")();
    st.threads = py::list();
}

}  // namespace fxlink::trader
