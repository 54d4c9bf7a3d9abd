// The C++ state of one live market-data session (MdApi), kept in the
// instance and reached from every method in constant time.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "foundation/api_guard.h"
#include "foundation/error_boundary.h"
#include "foundation/gil_mutex.h"
#include "foundation/login_wait.h"
#include "foundation/method_table.h"

namespace fxlink::marketdata {

// Each member is readable from Python under the attribute name noted beside
// it (md_attributes.cpp).
struct MdState {
    static constexpr const char* kCapsuleName = "fxlink.marketdata.MdState";

    // Flags and the request counter, read by several threads.
    std::atomic<bool> is_login{false};      // _is_login
    std::atomic<bool> disconnected{false};  // Disconnected
    std::atomic<long long> request_id{0};   // _nRequestID

    // Identity and configuration, set once by the constructor.
    pybind11::object broker_arg;       // brokerID: the BrokerID argument itself (names the log directory)
    pybind11::object broker_id;        // _BrokerID: the broker id sent at login
    pybind11::object user_id;          // _UserID
    pybind11::object password;         // _Password
    pybind11::object front_arg;        // mdFrontAddr: the MdFrontAddr argument itself
    pybind11::object fronts;           // _MdFrontAddr: reachable fronts, fastest first
    pybind11::object latency;          // lat: connect time of the fastest front, ms (float)
    double latency_ms = 0.0;           // the same as a number
    pybind11::object session_tag;      // _s
    pybind11::object limits;           // _FTDmaxsize: the limits dict itself, not a copy
    pybind11::object base_dir;         // _flowfile
    pybind11::object log_dir;          // _logfile: the log directory
    pybind11::object flow_dir;         // flowTrader
    pybind11::object production_mode;  // blsProductionMode
    pybind11::object api;              // CMdApi
    pybind11::object trading_day;      // TradingDay: "" until a login answer names the day

    // The client's channels, stored as given.
    pybind11::object quote_queue;      // _quote_queue: every accepted QuoteRecord goes there (or None)
    pybind11::object quote_put;        // its bound put (None without a channel)
    pybind11::object subscribe_queue;  // _Subscribequeue: SubscriptionCommands
    pybind11::object notify;           // _Notify: the reply channels

    // The session's own channels.
    pybind11::object flow_control;     // _TimeFrequency: capacity 1, the ConnectToken, flow control
    pybind11::object response_acks;    // _RoadOne: acks of subscription answers
    pybind11::object send_queue;       // _sendReqQryqueue: requests for the market-data sender
    pybind11::object on_rsp_queue;     // _sendOnRspqueue: input of the idle response loop
    pybind11::object exception_queue;  // _exception_queue: the workers' error reports

    // Guards every access to quote, unsubscribed and requested. The books are
    // changed in place; clients may hold them live.
    gil::GilMutex cache_mutex;
    pybind11::object quote;         // _Quote: instrument id -> last accepted QuoteRecord
    pybind11::object unsubscribed;  // _UnsubQuote (set): ids whose quotes are dropped
    pybind11::object requested;     // _SubQuote: ids queued for subscription, in request order (values None)
    pybind11::object req_id;        // _ReqID: request number -> request record of each sent request

    // Threads.
    pybind11::object threads;     // threads: the subscription thread and the market-data sender
    pybind11::object watchdog;    // init_queue: the connect watchdog
    pybind11::object reporter;    // exception: the exception thread
    pybind11::object subscriber;  // CheckSubscribeMarketData: the subscription thread
    pybind11::object sender;      // sendreqqry: the market-data sender

    // Every call into the API object goes through it (api_guard.h).
    ctp::ApiGuard api_guard;

    // Set when the session ends; its workers' login waits then end at once.
    std::atomic<bool> ended{false};
    login::LoginWait login_wait;

    // A login that could not be sent, to be sent again by the market-data
    // sender (login_retry.h); guarded by login_retry_mutex.
    std::mutex login_retry_mutex;
    std::condition_variable login_retry_cv;
    bool login_retry_pending = false;
    long login_retries = 0;  // retries since the last connection
    std::chrono::steady_clock::time_point login_retry_due;
    pybind11::object login_wake;  // the sender's wake item, an object of its own

    pybind11::object reasons;  // disconnection reason code -> text

    // The text of the watchdog's own time-out, so its report is not logged twice.
    std::string watchdog_text;
};

// The state of an MdApi instance; throws error_already_set when it has none.
MdState& state_of(PyObject* self);

// The garbage collector's view of the state (foundation/instance_state.h):
// the Python objects it owns (its workers and API object refer back to the
// session), and dropping them.
int traverse_state(MdState& st, visitproc visit, void* arg);
void clear_state(MdState& st);
// The state's descriptors on the class (md_attributes.cpp).
void install_md_attributes(pybind11::handle cls);

// One daily-log entry in the session's log directory (no lock is taken).
// Never raises: a log that cannot be written is reported once.
void log_line(MdState& st, const std::string& text, bool print);

// Prints a text on the console (Python's print).
void print_line(const std::string& text);

// Text of a request result in the module's `error` table ("未知错误" otherwise).
std::string result_text(pybind11::handle code);

// A field of a keyed record as text ("" when the record or field is missing).
std::string field_text(pybind11::handle record, PyObject* key);

// Takes the pending Python error of a CTP callback and logs it; never
// raises, since the client library's thread must not see it.
void report_callback_error(PyObject* self, const char* callback);

// The body of a CTP callback inside the error boundary: whatever it throws,
// or leaves pending as a Python error, is logged and dropped; the callback
// returns None.
template <class F>
PyObject* callback_boundary(PyObject* self, const char* callback, F&& body) {
    boundary::run_callback(body, [&] { report_callback_error(self, callback); });
    Py_RETURN_NONE;
}

// A callback of the session bound in a method table: a wrong call, or
// anything its body raises, is logged with report_callback_error.
template <auto Body>
inline constexpr methods::Binding md_callback = methods::callback<Body, report_callback_error>;

}  // namespace fxlink::marketdata
