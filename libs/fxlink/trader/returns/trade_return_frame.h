// The frame both sessions' trade-return processors (_checkOnRtnTrade) run
// in: the loop over _OnRtnTradequeue, the wait for the login, the
// registration of each new fill in _TradeDict and the order lookup, which
// parks a fill whose order the book does not hold yet. What a session does
// with a fill once its order is found, and when parked fills are retried,
// are its own.
//
// Items taken while the session is logged out wait in arrival order and are
// handled first once it logs in; the StopSentinel ends the loop at once. A
// parked fill holds back the later fills of the same order system id, while
// other orders go on; it is handed on with its own arrival time once its
// order is filed, ahead of any later fill whose order was filed after its
// own. One parked longer than `_trade_order_wait` seconds (60) is logged once.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

namespace fxlink::trader::returns {

// How long a fill waits for its order before it is logged, seconds: the
// class attribute _trade_order_wait, read at each test so tests can shorten it.
inline constexpr double kTradeOrderWait = 60.0;

// Sets the class attribute _trade_order_wait.
void install_trade_order_wait(pybind11::handle cls);

// A registered fill whose order the book did not hold yet.
struct ParkedFill {
    pybind11::object record;  // the TradeRecord
    pybind11::object trade_id;
    std::string order_key;  // ExchangeID_OrderSysID: later fills of the same order wait behind it
    double arrival;         // wall clock, when the item was taken
    double parked_at;       // steady clock
    bool logged = false;
};

class TradeReturnFrame {
public:
    // The loop: returns at the StopSentinel or once gone() is true while the
    // session is logged out; throws on a failure.
    void run();

protected:
    // `retry_poll` >= 0: parked fills are retried before each wait for an
    // item, which lasts at most `retry_poll` seconds while any is parked.
    // < 0: they are retried once woken (request_retry), and a wait lasts
    // until an item comes or a parked fill's log line is due.
    // `channel` is _OnRtnTradequeue; `data_lock`, `trade_book` (_TradeDict),
    // `front_id` and `session_id` are the session's own members, read at
    // each use.
    TradeReturnFrame(PyObject* self, PyObject* channel, const pybind11::object& data_lock,
                     const pybind11::object& trade_book, const pybind11::object& front_id,
                     const pybind11::object& session_id, const std::atomic<bool>& logged_in, double retry_poll);
    virtual ~TradeReturnFrame() = default;
    TradeReturnFrame(const TradeReturnFrame&) = delete;
    TradeReturnFrame& operator=(const TradeReturnFrame&) = delete;

    // The session has shut down and will never log in again.
    virtual bool gone() const { return false; }
    // An item that only asks for a retry of the parked fills (not a return):
    // true after calling request_retry().
    virtual bool woken(const pybind11::object&) { return false; }
    // A fill stored in the trade book (called with data_lock held).
    virtual void registered(const pybind11::object&, const pybind11::object&) {}
    // After the fill's record was stored as a new key of the trade book,
    // whose version tag was `before` the store.
    virtual void stored_trade(PyObject* /*book*/, PyObject* /*record*/, std::uint64_t /*before*/) {}
    // The order of the fill: a copy, or empty while the book lacks it.
    virtual pybind11::dict order_of(const pybind11::object& record, const pybind11::object& trade_id) = 0;
    // The fill with its order found: what the session does with it.
    virtual void proceed(const pybind11::object& record, const pybind11::object& trade_id, const pybind11::dict& order,
                         double arrival) = 0;
    // A log line of the processor (stamped, written and printed).
    virtual void log(const std::string& text) = 0;
    // The count of parked fills changed by `delta`.
    virtual void parked_changed(long long) {}

    void request_retry() { retry_due_ = true; }

    PyObject* self_;

private:
    struct Arrival {
        pybind11::object item;
        double time;
    };

    pybind11::object take(double seconds);
    double next_wait() const;
    double order_wait() const;
    void log_overdue();
    void handle(const pybind11::object& item, double arrival);
    pybind11::object register_fill(const pybind11::object& rsp);
    pybind11::dict order_or_park(const pybind11::object& rsp, const pybind11::object& trade_id,
                                 const std::string& order_key, double arrival);
    void park(const pybind11::object& rsp, const pybind11::object& trade_id, const std::string& order_key,
              double arrival);
    void retry_parked();

    PyObject* channel_;
    const pybind11::object &data_lock_, &trade_book_, &front_id_, &session_id_;
    const std::atomic<bool>& logged_in_;
    double retry_poll_;
    std::deque<Arrival> held_;
    std::deque<ParkedFill> parked_;
    bool retry_due_ = false;
};

}  // namespace fxlink::trader::returns
