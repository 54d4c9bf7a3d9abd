// The state of one live trading session (TraderApi): everything its threads
// share. Every member is readable from Python: the descriptor table of
// session_attributes.cpp gives each its Python name (the books keep theirs
// here too). Python objects are touched only with the GIL held. Counters and
// flags are atomics.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "foundation/api_guard.h"
#include "foundation/login_wait.h"
#include "foundation/work_turn.h"

namespace fxlink::dicts {
class StoreJournal;
}

namespace fxlink::snapshots {
struct SessionSnapshots;
}

namespace fxlink::trader {

// Number of request kinds the request builder knows (request_kinds.h).
inline constexpr std::size_t kRequestKindCount = 22;

// `_nRequestID_req` holding no number.
inline constexpr long long kNoRequest = -1;

// The results blocking callers wait for, by request number (request_results.h).
struct RequestResults;

// The instrument table's index by product (trader/responses/product_index.h).
struct ProductIndex;

// The requests of the login chain, by connection (login_chain_steps.h).
struct LoginChainSteps;

// The alive orders of the order book by instrument (trader/orders/alive_orders.h).
struct AliveOrderIndex;

namespace orders {
// Every order of the order book by instrument and by system id
// (trader/orders/order_book_index.h).
class OrderBookIndex;
// The order statistics' kept sums (trader/orders/order_risk.h).
class OrderRiskSums;
// The trade book by ExchangeID and OrderSysID (trader/orders/trade_index.h).
class TradeIndex;
}  // namespace orders

namespace positions {
// The position details with the fields read of each (trader/positions/detail_index.h).
class DetailIndex;
}  // namespace positions

// The kept per-instrument frozen-funds sums (trader/rates/frozen_totals.h).
struct FrozenTotals;

namespace rates {
// The trades' ordering keys kept between a close's pricings (trader/rates/fill_ordering.h).
class TradeKeyCache;
class ClosePricing;
}  // namespace rates

// The session's own re-queries waiting to be sent (waiting_requeries.h).
struct WaitingRequeries;

// Orders and cancels sent and not yet answered by the broker
// (trader/returns/orders_in_flight.h).
struct OrdersInFlight;

struct TraderSession {
    static constexpr const char* kCapsuleName = "fxlink.TraderSession";

    // Identity and configuration, set once by the constructor.
    pybind11::object BrokerKey;          // the BrokerID argument itself (names the log directory)
    pybind11::object BrokerID;           // _BrokerID: the broker id sent to CTP
    pybind11::object UserID;             // _UserID
    pybind11::object Password;           // _Password
    pybind11::object AppID;              // _AppID
    pybind11::object AuthCode;           // _AuthCode
    pybind11::object TradeFrontAddr;     // _TradeFrontAddr: reachable fronts, fastest first
    pybind11::object front_latency_ms;   // connect time of the fastest front, ms (float)
    pybind11::object PrivateTopic;       // _PrivateTopic
    pybind11::object PublicTopic;        // _PublicTopic
    pybind11::object FTDmaxsize;         // _FTDmaxsize: the limits dict itself, not a copy
    pybind11::object base_dir;           // the base directory of logs and flows
    pybind11::object subdirectory_name;  // the last part of the log and flow directories
    pybind11::object log_dir;            // the log directory
    pybind11::object flow_dir;           // the CTP API's flow directory
    pybind11::object ProductionMode;     // blsProductionMode
    pybind11::object CTradeApi;          // CTradeApi: the CTP trader API object

    // CTP identifiers and counters. Request numbers, order references and
    // action references are each taken with one fetch_add.
    pybind11::object FrontID;                       // _FrontID: "ovapi" until the login answer
    pybind11::object SessionID;                     // _SessionID: "ovapi" until the login answer
    std::atomic<long long> OrderRef{0};             // _OrderRef
    std::atomic<long long> OrderActionRef{0};       // _OrderActionRef
    std::atomic<long long> nRequestID{0};           // _nRequestID
    std::atomic<long long> ComTradeID{0};           // _ComTradeID
    std::atomic<long long> last_query{kNoRequest};  // _nRequestID_req: number of the query last sent
    pybind11::object order_request_ids;             // a list nothing fills
    pybind11::object ReqID;                         // _ReqID: request number -> RequestRecord
    pybind11::object TradingDay;                    // TradingDay: None until the login answer

    // insert_comb_action calls still waiting for their outcome: while one
    // waits, the order-return processor, whose acknowledgement ends that
    // wait, makes no blocking query.
    std::atomic<int> comb_actions_waiting{0};
    // The combination request last acknowledged by a return, so a second
    // return of the same action does not acknowledge it again.
    std::atomic<long long> comb_action_acknowledged{kNoRequest};

    // Flags.
    std::atomic<bool> is_login{false};      // _is_login
    std::atomic<bool> Disconnected{false};  // Disconnected
    pybind11::object spinner;               // False or the start-up spinner character
    // Set when the session is being dismantled (failed construction or the
    // fatal-error shutdown); workers that wait for the login end on it.
    std::atomic<bool> shut_down{false};
    // Set when the workers are to end (the client's Release, the exit hook,
    // a failed construction); those that read a client's channel end on it.
    std::atomic<bool> stopping{false};
    // Workers waiting for the login (command threads, order sender); woken
    // when shut_down is set (shut_down_session).
    login::LoginWait login_wait;
    // Front connections so far (OnFrontConnected); the trade-return thread
    // tells fills registered before the latest one by it.
    std::atomic<long long> connections{0};
    // Fills the trade-return thread holds back until their order is filed,
    // and whether a wake-up for them is on its channel (trade_wake.h).
    std::atomic<long long> parked_fills{0};
    std::atomic<bool> fill_wake_posted{false};
    // Set once the first quote push without a quote_queue in Notify was logged.
    std::atomic<bool> quote_drop_logged{false};
    // Sending an order or cancel is one thread's at a time: the order
    // sender's, or a caller's that finds nothing handed to the sender before
    // it (order_sender.h). Orders put on the sender's channel and not yet
    // done are counted.
    turns::WorkTurn send_turn;
    std::atomic<long long> orders_handed{0};

    // The client's channels, stored as given.
    pybind11::object Reqqueue;           // _Reqqueue
    pybind11::object Orderqueue;         // _Orderqueue
    pybind11::object Notify;             // _Notify
    pybind11::object Subscribequeue;     // _Subscribequeue
    pybind11::object quote_queue;        // _quote_queue
    pybind11::object MarketDataqueue;    // _MarketDataqueue
    pybind11::object OVexception_queue;  // _OVexception_queue

    // The session's own channels, in creation order.
    pybind11::object flow_control;             // capacity 1 (the ConnectToken), flow control
    pybind11::object response_acks;            // ResponseAcks for the query sender
    pybind11::object sendReqQryqueue;          // _sendReqQryqueue: queries for the query sender
    pybind11::object sendReqQryqueue_order;    // _sendReqQryqueue_order: orders for the order sender
    pybind11::object sendOnRspqueue;           // _sendOnRspqueue: ResponseRecords, response processor
    pybind11::object OnRtnOrderqueue;          // _OnRtnOrderqueue: order-side ResponseRecords
    pybind11::object OnRtnTradequeue;          // _OnRtnTradequeue: trade ResponseRecords
    pybind11::object unclaimed_outcomes;       // RequestOutcomes no caller waits for
    pybind11::object unclaimed_query_results;  // QueryResults no caller waits for
    pybind11::object unclaimed_order_results;  // OrderSendResults no caller waits for
    pybind11::object save_data_queue;          // _save_data_queue: SaveTriggers
    pybind11::object exception_queue;          // _exception_queue: FatalErrorReports

    // Books. Dicts are changed in place (clients may hold them live); the
    // data frames are replaced whole.
    pybind11::object Quote;                      // _Quote
    pybind11::object UnsubQuote;                 // _UnsubQuote (set)
    pybind11::object DepthMarketData;            // _DepthMarketData
    pybind11::object ProductPropertyDict;        // _ProductPropertyDict
    pybind11::object ProductPropertyData;        // _ProductPropertyData (frame)
    pybind11::object CombInstrumentIDs;          // _CombInstrumentIDs
    pybind11::object CombLegIndex;               // _CombLegIndex: leg id -> combination ids its answers named
    pybind11::object AccountDict;                // _AccountDict
    pybind11::object AccountData;                // _AccountData (frame)
    pybind11::object PositionDict;               // _PositionDict
    pybind11::object PositionData;               // _PositionData (frame)
    pybind11::object PositionDetailDict;         // _PositionDetailDict
    pybind11::object PositionDetailData;         // _PositionDetailData (frame)
    pybind11::object PositionCombineDetailDict;  // _PositionCombineDetailDict
    pybind11::object PositionCombineDetailData;  // _PositionCombineDetailData (frame)
    pybind11::object Position;                   // _Position
    pybind11::object OrderDict;                  // _OrderDict
    pybind11::object OrderData;                  // _OrderData (frame)
    pybind11::object TradeDict;                  // _TradeDict
    pybind11::object TradeData;                  // _TradeData (frame)
    pybind11::object order_trade;                // _order_trade
    pybind11::object order_ComTradeID;           // order_ComTradeID
    pybind11::object snapshot_mid_dict;          // nothing is ever added; written into the position snapshot
    pybind11::object TradingParams;              // TradingParams: fixed trading parameters
    pybind11::object operation_texts;            // callback name -> operation text

    // Lock and threads.
    pybind11::object data_lock;  // data_lock: the session's re-entrant lock
    pybind11::object threads;    // threads: the long-running workers, in start order
    pybind11::object query_sender;
    pybind11::object response_processor;
    pybind11::object order_sender;
    pybind11::object order_return_processor;
    pybind11::object trade_return_processor;
    pybind11::object quote_processor;  // null without a quote_queue
    pybind11::object connect_watchdog;
    pybind11::object fatal_error_thread;
    pybind11::object command_thread;
    pybind11::object order_command_thread;
    pybind11::object snapshot_writer;

    // Bound request methods of CTradeApi, by request kind, taken on first use.
    std::array<pybind11::object, kRequestKindCount> request_methods;

    // Every call into CTradeApi goes through this guard; once the API is
    // released nothing calls into it again (api_guard.h).
    ctp::ApiGuard api_guard;

    // RequestOutcomes, QueryResults and OrderSendResults of the blocking
    // callers, each delivered to the caller of its own request.
    std::shared_ptr<RequestResults> results;

    // The snapshot files its writers share, and the frames left to be built
    // when next read (trader/responses/snapshot_writes.h).
    std::shared_ptr<snapshots::SessionSnapshots> snapshots;

    // ProductPropertyDict by product, kept in step by the table's writers;
    // used under data_lock.
    std::shared_ptr<ProductIndex> product_index;

    // The login chain's requests of the current and earlier connections.
    std::shared_ptr<LoginChainSteps> chain;

    // Re-queries of the account and positions still waiting in
    // sendReqQryqueue, so identical ones are not queued again.
    std::shared_ptr<WaitingRequeries> waiting_requeries;

    // OrderDict's alive orders by instrument, kept in step by the book's
    // writers, and the frozen-funds sums derived from them; used under
    // data_lock.
    std::shared_ptr<AliveOrderIndex> alive_orders;
    // OrderDict's orders by InstrumentID and by OrderSysID, for the order
    // statistics and the order of a fill; used under data_lock.
    std::shared_ptr<orders::OrderBookIndex> order_index;
    std::shared_ptr<orders::OrderRiskSums> order_risk_sums;  // under data_lock
    std::shared_ptr<orders::TradeIndex> trade_index;         // under data_lock
    // The trades the trade returns stored in TradeDict, for the readers of
    // the session's threads (grown_book.h); under data_lock.
    std::shared_ptr<dicts::StoreJournal> trade_stores;
    std::shared_ptr<rates::TradeKeyCache> trade_keys;    // with the GIL
    std::shared_ptr<rates::ClosePricing> close_pricing;  // under data_lock
    // _PositionDetailDict for the position views' scans and the account's
    // sums after fills; under data_lock, by one scan at a time.
    std::shared_ptr<positions::DetailIndex> detail_reads;
    bool detail_reads_busy = false;
    // The quote processor's own index of the same book (used by its thread
    // alone, under data_lock); both are told of the details the opening
    // fills store.
    std::shared_ptr<positions::DetailIndex> marking_details;
    std::shared_ptr<FrozenTotals> frozen_totals;

    // Orders and cancels sent and not yet answered, by the connection they
    // went out on, so a reload can tell those that never reached the
    // broker; used under data_lock.
    std::shared_ptr<OrdersInFlight> in_flight;
};

// The state of a TraderApi instance, or nullptr with a Python error set
// (AttributeError before the constructor has created it).
TraderSession* session_of(PyObject* self);

// The same, raising pybind11::error_already_set where there is none.
TraderSession& required_session_of(PyObject* self);
inline TraderSession& required_session_of(pybind11::handle self) { return required_session_of(self.ptr()); }

// Marks the session shut down and ends the login waits of its workers.
void shut_down_session(TraderSession& st);

// The garbage collector's view of the state (foundation/instance_state.h):
// the Python objects it owns (its workers and API object refer back to the
// session), and dropping them.
int traverse_state(TraderSession& st, visitproc visit, void* arg);
void clear_state(TraderSession& st);
// The state's descriptors on the class (session_attributes.cpp).
void install_session_attributes(pybind11::handle cls);

}  // namespace fxlink::trader
