// The C++ state of one live market-data session (MdApi), kept in the
// instance and reached from every method in constant time.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "foundation/api_guard.h"
#include "foundation/error_boundary.h"
#include "foundation/gil_mutex.h"

namespace fxlink::marketdata {

struct MdState {
    static constexpr const char* kCapsuleName = "fxlink.marketdata.MdState";

    // Flags and the request counter, read by several threads.
    std::atomic<bool> is_login{false};
    std::atomic<bool> disconnected{false};
    std::atomic<long long> request_id{0};

    // Guards every access to quote, unsubscribed and requested.
    gil::GilMutex cache_mutex;
    pybind11::dict quote;        // _Quote: instrument id -> last accepted QuoteRecord
    pybind11::set unsubscribed;  // _UnsubQuote: ids whose quotes are dropped
    pybind11::dict requested;    // _SubQuote: ids queued for subscription, in request order (values None)

    // Every call into the API object goes through it (api_guard.h).
    ctp::ApiGuard api_guard;

    // Wakes the workers that wait for the login (they also poll once a second).
    std::mutex login_mutex;
    std::condition_variable login_cv;

    pybind11::dict req_id;                    // _ReqID: request number -> request record of each sent request
    pybind11::object quote_queue, quote_put;  // the quote channel and its bound put (None without one)
    pybind11::object subscribe_queue, notify, limits;
    pybind11::object flow_control, response_acks, send_queue, on_rsp_queue, exception_queue;
    pybind11::object api;      // CMdApi
    pybind11::object log_dir;  // the log directory
    pybind11::object broker_id, user_id, password;
    pybind11::object reasons;       // disconnection reason code -> text
    double front_latency_ms = 0.0;  // connect time of the fastest front

    // The text of the watchdog's own time-out, so its report is not logged twice.
    std::string watchdog_text;
};

// The state of an MdApi instance; throws error_already_set when it has none.
MdState& state_of(PyObject* self);

// Sets the logged-in flag and wakes the workers waiting for it.
void set_logged_in(MdState& st, bool value);

// Blocks (GIL released) until the session is logged in.
void wait_for_login(MdState& st);

// One daily-log entry in the session's log directory (no lock is taken).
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
    if (!boundary::run(body)) report_callback_error(self, callback);
    Py_RETURN_NONE;
}

}  // namespace fxlink::marketdata
