// The state of one backtest trading session (TraderBackTestApi): everything
// its threads share. Each member is readable from Python under the attribute
// name noted beside it (session_attributes.cpp); Python objects are touched
// only with the GIL held. Counters and flags are atomics.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "backtest/replay_signal.h"

namespace fxlink::trader {
struct RequestResults;
namespace orders {
class OrderBookIndex;
}
namespace rates {
class TradeKeyCache;
}
}  // namespace fxlink::trader

namespace fxlink::snapshots {
struct SessionSnapshots;
}

namespace fxlink::backtest {

struct BacktestSession {
    static constexpr const char* kCapsuleName = "fxlink.backtest.BacktestSession";

    // Engine and identity, set by the constructor.
    pybind11::object backtest;           // backtest: the engine object
    pybind11::object quote_dfs;          // quote_dfs: the engine's quote sources (the same object)
    pybind11::object BrokerID;           // _BrokerID: "" (no broker account)
    pybind11::object UserID;             // _UserID: ""
    pybind11::object FrontID;            // _FrontID: None
    pybind11::object SessionID;          // _SessionID: None
    pybind11::object FTDmaxsize;         // _FTDmaxsize: the limits dict itself
    pybind11::object subdirectory_name;  // _s
    pybind11::object base_dir;           // _flowfile
    pybind11::object log_dir;            // _logfile
    pybind11::object flow_dir;           // flowTrader
    pybind11::object ProductionMode;     // blsProductionMode
    pybind11::object TradingDay;         // TradingDay: absent until the quote thread sets it
    pybind11::object spinner;            // progresss: False

    std::atomic<long long> nRequestID{0};   // _nRequestID
    std::atomic<long long> OrderRef{0};     // _OrderRef
    std::atomic<long long> last_query{-1};  // number of the request the query sender sent last
    std::atomic<bool> is_login{false};      // _is_login
    std::atomic<bool> Disconnected{false};  // Disconnected
    // Set by the session's stop (its exit hook): the workers are to end, the
    // replay without its end-of-run step.
    std::atomic<bool> stopping{false};
    // Set once the first quote push without a quote_queue in Notify was logged.
    std::atomic<bool> quote_drop_logged{false};

    // Replay hand-over. The quote thread sets the first two, the command
    // thread the last two; the feeder reads them before its end-of-run step.
    std::atomic<bool> quote_thread_ended{false};
    std::atomic<bool> end_marker_handled{false};
    // Items of the internal quote channel the quote thread has finished
    // (pushes sent), and quotes put there (by the feeder and the quote
    // lookup, counted before each put): the feeder releases the next quote
    // only when every quote put has been finished, so that a quote still in
    // its pass does not pass for one the client has been given.
    std::atomic<std::uint64_t> quote_items_done{0};
    std::atomic<std::uint64_t> quote_items_put{0};
    // True while the quote thread, logged in and holding no item, waits on an
    // empty internal channel (set and cleared with the GIL held): the feeder
    // may then run a replayed quote's pass itself.
    std::atomic<bool> quote_thread_idle{false};
    // True while the command thread, ready and holding no command, waits on
    // Reqqueue (set and cleared with the GIL held).
    std::atomic<bool> command_thread_idle{false};
    std::atomic<bool> command_thread_ended{false};
    // True while a take of the client's answer channel runs the next command
    // in the command thread's place (run_waiting_command); the command thread
    // starts none of its own meanwhile.
    std::atomic<bool> command_inline{false};
    // Wakes the feeder when what its lock step reads has changed.
    ReplaySignal replay_signal;
    // The client's quote channel whose demand hook the feeder has set
    // (foundation/channel_demand.h), for its identity only, and whether the
    // client has come back to it for more since the last put on it (set by
    // the hook, cleared by each put there). With the GIL held.
    PyObject* hooked_quotes = nullptr;
    std::atomic<bool> client_came_back{false};
    // Items put where the client waits for its next one (its quote and
    // answer channels): each wakes a client that waits there.
    std::atomic<std::uint64_t> client_deliveries{0};
    std::atomic<bool> end_probe_reached{false};
    pybind11::object end_probe;  // put on Reqqueue by the feeder; every command before it has run

    // The end of a run. The feeder sets replay_delivered once it has
    // released its last quote: from then on the exit hook lets the end step
    // finish instead of cutting the run short. The exit hook sets exiting,
    // and client_gone, which tells the end step's wait that the client will
    // take nothing more.
    std::atomic<bool> replay_delivered{false};
    std::atomic<bool> exiting{false};
    std::atomic<bool> client_gone{false};

    // Quote thread: its own trading day (None before the first quote that
    // marks a position), the constants of each instrument it has seen, and
    // the ids whose quotes it drops (logged once each).
    pybind11::object quote_day;
    pybind11::object quote_constants;    // dict: id -> (multiple, price_decs, ins_class, leg 1, leg 2)
    pybind11::object dropped_quote_ids;  // set

    // The client's channels, stored as given.
    pybind11::object Reqqueue;        // _Reqqueue
    pybind11::object Notify;          // _Notify
    pybind11::object Subscribequeue;  // _Subscribequeue
    pybind11::object quote_queue;     // _quote_queue: the replay's internal quote channel

    // The session's own channels, in creation order.
    pybind11::object response_acks;            // _RoadOne
    pybind11::object sendReqQryqueue;          // _sendReqQryqueue
    pybind11::object sendOnRspqueue;           // _sendOnRspqueue
    pybind11::object OnRtnOrderqueue;          // _OnRtnOrderqueue
    pybind11::object OnRtnTradequeue;          // _OnRtnTradequeue
    pybind11::object unclaimed_outcomes;       // _BackSuccFail
    pybind11::object unclaimed_query_results;  // _ReturnData
    pybind11::object save_data_queue;          // _save_data_queue
    pybind11::object exception_queue;          // _exception_queue
    // RequestOutcomes and QueryResults, each delivered to the caller of its
    // own request (trader/session/request_results.h); unclaimed ones go to
    // _BackSuccFail and _ReturnData.
    std::shared_ptr<trader::RequestResults> results;
    // The snapshot files its writers share, and the frames left to be built
    // when next read (trader/responses/snapshot_writes.h).
    std::shared_ptr<snapshots::SessionSnapshots> snapshots;
    // OrderDict's orders by InstrumentID and by OrderSysID, for the order
    // statistics and the order of a fill (trader/orders/order_book_index.h);
    // used under data_lock.
    std::shared_ptr<trader::orders::OrderBookIndex> order_index;
    // The trades' ordering keys kept between a close's pricings
    // (trader/rates/fill_ordering.h); with the GIL.
    std::shared_ptr<trader::rates::TradeKeyCache> trade_keys;

    // Books. Dicts change in place (clients hold them live); frames are
    // replaced whole.
    pybind11::object ProductPropertyDict;        // _ProductPropertyDict
    pybind11::object ProductPropertyData;        // _ProductPropertyData (frame)
    pybind11::object Position;                   // _Position
    pybind11::object AccountDict;                // _AccountDict: an Account record
    pybind11::object result_data;                // _result_data (list)
    pybind11::object Quote;                      // _Quote
    pybind11::object UnsubQuote;                 // _UnsubQuote (set)
    pybind11::object DepthMarketData;            // _DepthMarketData
    pybind11::object OrderDict;                  // _OrderDict
    pybind11::object TradeDict;                  // _TradeDict
    pybind11::object PositionDict;               // _PositionDict
    pybind11::object PositionDetailDict;         // _PositionDetailDict
    pybind11::object PositionCombineDetailDict;  // _PositionCombineDetailDict
    pybind11::object CancelOrderDict;            // _CancelOrderDict
    pybind11::object ReqID;                      // _ReqID
    pybind11::object AccountData;                // _AccountData (frame)
    pybind11::object PositionData;               // _PositionData (frame)
    pybind11::object PositionDetailData;         // _PositionDetailData (frame)
    pybind11::object PositionCombineDetailData;  // _PositionCombineDetailData (frame)
    pybind11::object OrderData;                  // _OrderData (frame)
    pybind11::object TradeData;                  // _TradeData (frame)

    // Lock and threads.
    pybind11::object data_lock;           // data_lock: the session's re-entrant lock
    pybind11::object threads;             // threads: newquote, testquote, reqoperation, savedata
    pybind11::object query_sender;        // idle query sender
    pybind11::object response_processor;  // idle response processor
    pybind11::object quote_processor;     // quote thread; empty without a quote_queue
    pybind11::object replay_feeder;       // replay feeder; empty without a quote_queue
    pybind11::object command_thread;      // command thread
    pybind11::object command_body;        // its target (after_run_commands.h)
    pybind11::object snapshot_writer;     // snapshot writer
    pybind11::object exception_reader;    // reader of _exception_queue
};

// The state of a TraderBackTestApi instance, or nullptr with a Python error
// set (AttributeError before the constructor has created it).
BacktestSession* session_of(PyObject* self);

// As session_of; throws pybind11::error_already_set when there is none.
BacktestSession& state_of(PyObject* self);

// The garbage collector's view of the Python objects the state owns (a
// session whose workers have ended is freed once its client drops it).
int traverse_state(BacktestSession& st, visitproc visit, void* arg);
void clear_state(BacktestSession& st);

// One entry of the session's daily log, written while data_lock is held;
// printed too when `print`. Never raises: a log that cannot be written is
// reported once (dailylog::session_write).
void session_log(BacktestSession& st, const std::string& text, bool print = true);

}  // namespace fxlink::backtest
