// What the request pipeline (query sender, response processor and their
// helpers) reads and writes of the session that runs it. The live session
// and the backtest session keep the same members under the same names; a
// PipelineState refers to them, and the services whose forms differ between
// the two sessions are the virtual calls of PipelineServices. The pipeline's
// bodies exist once and are written against these two.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>

namespace fxlink::snapshots {
struct SessionSnapshots;
}

namespace fxlink::trader {

class PipelineServices;
struct RequestResults;

struct PipelineState {
    PyObject* self;  // the session instance (borrowed)
    PipelineServices& services;

    // Counters and flags.
    std::atomic<long long>& nRequestID;  // _nRequestID
    std::atomic<long long>& OrderRef;    // _OrderRef
    std::atomic<long long>& last_query;  // number of the query last sent (kNoRequest when none)
    std::atomic<bool>& is_login;         // _is_login
    std::atomic<bool>& Disconnected;     // Disconnected
    std::atomic<bool>* stopping;         // the workers are to end; nullptr when the session has no such flag

    // Identity and configuration.
    pybind11::object& FrontID;
    pybind11::object& SessionID;
    pybind11::object& TradingDay;  // may be null (not yet set) in a backtest
    pybind11::object& FTDmaxsize;
    pybind11::object& spinner;  // progresss
    pybind11::object& log_dir;  // _logfile
    pybind11::object& data_lock;

    // Channels. `flow_control` may be null: a session without one admits
    // every request at once.
    pybind11::object& Notify;
    pybind11::object& Subscribequeue;
    pybind11::object& quote_queue;
    pybind11::object* flow_control;
    pybind11::object& response_acks;  // _RoadOne
    pybind11::object& sendReqQryqueue;
    pybind11::object& sendOnRspqueue;
    pybind11::object& unclaimed_outcomes;       // _BackSuccFail
    pybind11::object& unclaimed_query_results;  // _ReturnData
    std::shared_ptr<RequestResults>& results;
    std::shared_ptr<snapshots::SessionSnapshots>& snapshots;  // the shared snapshot files

    // Books.
    pybind11::object& ReqID;
    pybind11::object& Quote;
    pybind11::object& DepthMarketData;
    pybind11::object& ProductPropertyDict;
    pybind11::object& ProductPropertyData;
    pybind11::object& AccountDict;
    pybind11::object& AccountData;
    pybind11::object& PositionDict;
    pybind11::object& PositionData;
    pybind11::object& PositionDetailDict;
    pybind11::object& PositionDetailData;
    pybind11::object& PositionCombineDetailDict;
    pybind11::object& PositionCombineDetailData;
    pybind11::object& Position;
    pybind11::object& OrderDict;
    pybind11::object& OrderData;
    pybind11::object& TradeDict;
    pybind11::object& TradeData;
};

// The PipelineState over a session's members of the same names. A session
// without a stop flag or without flow control passes nullptr for them.
template <class Session>
PipelineState pipeline_state_of(PyObject* self, PipelineServices& services, Session& st, std::atomic<bool>* stopping,
                                pybind11::object* flow_control) {
    return PipelineState{self,
                         services,
                         st.nRequestID,
                         st.OrderRef,
                         st.last_query,
                         st.is_login,
                         st.Disconnected,
                         stopping,
                         st.FrontID,
                         st.SessionID,
                         st.TradingDay,
                         st.FTDmaxsize,
                         st.spinner,
                         st.log_dir,
                         st.data_lock,
                         st.Notify,
                         st.Subscribequeue,
                         st.quote_queue,
                         flow_control,
                         st.response_acks,
                         st.sendReqQryqueue,
                         st.sendOnRspqueue,
                         st.unclaimed_outcomes,
                         st.unclaimed_query_results,
                         st.results,
                         st.snapshots,
                         st.ReqID,
                         st.Quote,
                         st.DepthMarketData,
                         st.ProductPropertyDict,
                         st.ProductPropertyData,
                         st.AccountDict,
                         st.AccountData,
                         st.PositionDict,
                         st.PositionData,
                         st.PositionDetailDict,
                         st.PositionDetailData,
                         st.PositionCombineDetailDict,
                         st.PositionCombineDetailData,
                         st.Position,
                         st.OrderDict,
                         st.OrderData,
                         st.TradeDict,
                         st.TradeData};
}

// The session's own forms of what the pipeline asks of it. Each raises
// pybind11::error_already_set on failure.
class PipelineServices {
public:
    virtual ~PipelineServices() = default;

    // ReqBack(data, rtn).
    virtual void req_back(PyObject* data, PyObject* rtn) = 0;

    // A follow-up request the answer branches queue (the login chain's
    // steps and the start-up queries).
    virtual void queue_request(PyObject* reqfuncname, PyObject* kw) = 0;

    // The RequestRecord whose caller the data of an answer to `request_id`
    // belong to, or nullptr when they belong to none (borrowed).
    virtual PyObject* own_request(PyObject* request_id) = 0;

    // Hands `data` as the QueryResult of `request_id` to its caller, or to
    // _ReturnData when no caller claims it.
    virtual void put_query_result(PyObject* request_id, PyObject* data) = 0;

    // Makes the position view of `instrument` current ("" for all held),
    // without waiting for any query.
    virtual void refresh_positions(PyObject* instrument) = 0;

    // The trades of an order, as its trades_list.
    virtual pybind11::list trades_of_order(PyObject* order_id) = 0;

    // Asked before an order answer is filed in _OrderDict: whether the
    // session's index of every order follows the book.
    virtual bool order_index_follows() { return false; }

    // An order answer was filed in _OrderDict under `order_id`: indexes of
    // the order book follow it (`index_followed`: the answer of
    // order_index_follows() before the filing), and fills waiting for their
    // order may go on.
    virtual void order_filed(PyObject* order_id, bool index_followed) = 0;

    // The last answer of the order query `request_id` has been handled (its
    // snapshot and push follow): the live session settles, after its login
    // chain's reload, the orders and cancels sent on earlier connections that
    // the broker never received, and puts back the orders only it knows of.
    virtual void orders_reloaded(PyObject* /*request_id*/) {}

    // At the end of the live login: the order statistics of each instrument
    // of the reloaded book are made now, so that its first order return does
    // not read the day's orders of the instrument with the lock held.
    virtual void prime_order_statistics() {}

    // Whether an account answer to `request_id` may complete the
    // initialisation: the live session's only when it answers the account
    // query of the current connection's login chain, so that an answer to a
    // query sent before the line dropped (a re-query still queued) neither
    // logs the session in while the line is down nor before the new chain
    // has reloaded the books.
    virtual bool completes_login(PyObject* /*request_id*/) { return true; }

    // The instrument table's writers and its lookup by product.
    virtual void store_instrument(PyObject* id, PyObject* record) = 0;
    virtual void reindex_instrument(PyObject* id) = 0;
    virtual pybind11::list instruments_of_product(PyObject* product) = 0;

    // Sets the flow-control limits from the front, when the session has one.
    virtual void apply_front_limits() = 0;

    // A refused authentication or login ends the process with code 1.
    [[noreturn]] virtual void exit_refused_login() = 0;
};

}  // namespace fxlink::trader
