// The query sender (_whilereq): sends every request of the "ReqQry" family,
// one in flight at a time. For each PendingRequest it waits for flow
// control, sends, waits for the ResponseAcks of that request until its last
// one, and tells a waiting caller the RequestOutcome. It also turns the
// start-up spinner and ends the process when the front refuses the
// authentication or the login.
#include "trader/session/query_sender.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/gil_release.h"
#include "foundation/host.h"
#include "foundation/shown_values.h"
#include "foundation/tables.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/error_info.h"
#include "records/keys/calls.h"
#include "records/keys/orders.h"
#include "records/keys/session.h"
#include "trader/session/answer_wait.h"
#include "trader/session/api_guard.h"
#include "trader/session/live_pipeline.h"
#include "trader/session/login_chain_steps.h"
#include "trader/session/request_fields.h"
#include "trader/session/request_results.h"
#include "trader/session/sender_steps.h"
#include "trader/session/session_log.h"
#include "trader/session/waiting_requeries.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader {
namespace {

// The long waits of the sender, as class attributes read when each wait
// starts, so tests can shorten them: the wait for each ResponseAck
// (_answer_wait, 120 s), and the pause before a failed step of the login
// chain is tried again (_retry_pause, 1 s, after the flow-control wait) with
// the number of such retries (_retry_limit, 5).
constexpr double kQuerySenderAnswerWait = 120.0;
constexpr double kQuerySenderRetryPause = 1.0;
constexpr long kQuerySenderRetryLimit = 5;

double seconds(PyObject* self, const char* name) { return py::handle(self).attr(name).cast<double>(); }
double answer_wait_seconds(PyObject* self) { return seconds(self, "_answer_wait"); }
double retry_pause_seconds(PyObject* self) { return seconds(self, "_retry_pause"); }
long retry_limit(PyObject* self) { return py::handle(self).attr("_retry_limit").cast<long>(); }

// Acks left from earlier requests: a "Disconnected" put after a request was
// done (or not sent) must not end the wait of the next one.
void discard_stale_acks(TraderSession& st) {
    py::object channel = st.response_acks;
    while (!values::truthy(channel.attr("empty")())) channel.attr("get_nowait")();
}

void set_on_road(PyObject* record, bool on_road) { set_key(record, keys::on_road, on_road ? Py_True : Py_False); }

// How one send of a request went.
struct Attempt {
    bool released = false;  // the API is released: nothing was sent
    py::object code;        // the send's return code
    bool waited = false;    // sent, and the wait for its answer ended normally
    py::object info;        // the error information of its last answer

    bool sent() const { return !released && values::equals(code.ptr(), py::int_(0).ptr()); }
    // Failed when the broker answered with an error (or empty), Unanswered
    // when nothing was sent or no answer came.
    results::Outcome outcome() const {
        if (!waited) return results::Outcome::Unanswered;
        return records::is_error_info(info.ptr()) ? results::Outcome::Failed : results::Outcome::Success;
    }
};

// Waits for the acks of request `n` until its last one and records its error
// information in `a`; a failed wait (no ack within the limit, the front
// dropped, a malformed ack) is logged and leaves `a.waited` false.
void wait_for_query_answer(PyObject* self, TraderSession& st, const PendingRequest& p, const py::object& n, bool no_log,
                           Attempt& a) {
    LivePipeline pipeline(self, st);
    AnswerWait wait = trader::wait_for_answer(pipeline.state(), p.operation.ptr(), p.record.ptr(), n, no_log,
                                              answer_wait_seconds(self), false);
    a.waited = wait.waited;
    if (wait.waited) a.info = wait.info;
}

// Sends the request once within flow control and, when it was sent, waits
// for its last answer.
Attempt attempt(PyObject* self, TraderSession& st, const PendingRequest& p, bool no_log) {
    PyObject* record = p.record.ptr();
    wait_for_admission(st, record);
    discard_stale_acks(st);

    py::object n = required(record, keys::nRequestID);
    st.last_query.store(n.cast<long long>());
    set_on_road(record, true);

    Attempt a;
    a.code = call_api(st, p.method, py::make_tuple(p.structure, n));
    if (!a.code) {  // the API has been released: nothing is sent any more
        a.released = true;
        // Like a refused send: the session's own re-queries (no_log) go unsaid.
        if (!no_log) session_log(st, released_line(p.operation.ptr(), n.ptr(), record), true);
        set_on_road(record, false);
        return a;
    }
    std::string line = send_line(p.operation.ptr(), a.code.ptr(), n.ptr(), record);
    if (!no_log) session_log(st, line, false);
    if (!a.sent()) {
        if (!no_log) host().print(line);
        set_on_road(record, false);
        return a;
    }
    wait_for_query_answer(self, st, p, n, no_log, a);
    count_sent_request(st, record);
    set_on_road(record, false);
    return a;
}

// Steps of the login chain whose error answer is tried again: the
// confirmation and the queries that load the books.
bool retries_error_answers(PyObject* name) {
    for (PyObject* step : {keys::ReqSettlementInfoConfirm, keys::ReqQryInstrument, keys::ReqQryOrder, keys::ReqQryTrade,
                           keys::ReqQryInvestorPosition, keys::ReqQryInvestorPositionCombineDetail,
                           keys::ReqQryInvestorPositionDetail, keys::ReqQryTradingAccount})
        if (values::equals(name, step)) return true;
    return false;
}

// Why a step of the login chain is not done and is to be tried again; empty
// when it is done, or when trying again makes no sense (the API is released,
// the front dropped: its reconnection starts the chain afresh).
std::string unfinished(TraderSession& st, const PendingRequest& p, const Attempt& a) {
    if (a.released) return "";
    if (!a.sent()) {
        py::object table = host().module.attr("error");
        return "发送失败:" + values::text_of(a.code) + "-" +
               tables::error_text(table.ptr(), a.code.ptr()).cast<std::string>();
    }
    if (!a.waited) return st.Disconnected.load() ? "" : "无应答";
    py::object name = required(p.record.ptr(), keys::reqfuncname);
    if (records::is_error_info(a.info.ptr()) && !is_empty_marker(a.info) && retries_error_answers(name.ptr())) {
        py::object message = required(a.info.ptr(), keys::ErrorMsg);
        return "错误信息:" + values::text_of(message);
    }
    // Only a table with instruments lets the chain move on.
    if (values::equals(name.ptr(), keys::ReqQryInstrument) && PyDict_Size(st.ProductPropertyDict.ptr()) == 0)
        return "合约表为空";
    return "";
}

// The pause before a retry: the flow-control wait, then the retry pause
// (GIL released). False when the session shuts down, the API is released or
// the connection changes meanwhile.
bool pause_before_retry(PyObject* self, TraderSession& st, PyObject* record, long long connection) {
    auto going_on = [&] { return !st.shut_down.load() && !api_released(st) && chain::connection(st) == connection; };
    wait_for_admission(st, record);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(retry_pause_seconds(self)));
    while (std::chrono::steady_clock::now() < until) {
        if (!going_on()) return false;
        gil::without_gil([&until] {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
        });
    }
    return going_on();
}

// A retried step goes out under a new request number, so late answers of
// the attempt before cannot be taken for its own.
void renumber(TraderSession& st, const PendingRequest& p) {
    PyObject* record = p.record.ptr();
    const long long old_id = required(record, keys::nRequestID).cast<long long>();
    py::int_ number(st.nRequestID.fetch_add(1) + 1);
    set_key(record, keys::nRequestID, number.ptr());
    py::object registry = st.ReqID;
    if (PyDict_SetItem(registry.ptr(), number.ptr(), record) < 0) throw py::error_already_set();
    chain::renumbered(st, old_id, number.cast<long long>());
}

// A step of the login chain that did not complete is tried again in place,
// before anything queued behind it, after a pause and at most `_retry_limit`
// times, each retry logged; then the chain stops with a line saying why
// initialisation cannot complete. A reconnection starts a new chain.
Attempt finish_chain_step(PyObject* self, TraderSession& st, const PendingRequest& p, Attempt a, bool no_log) {
    const long long connection = chain::connection(st);
    const long limit = retry_limit(self);
    const std::string operation = values::text_of(p.operation);
    for (long retries = 0;; ++retries) {
        const std::string why = unfinished(st, p, a);
        if (why.empty() || st.shut_down.load() || chain::connection(st) != connection) return a;
        if (retries >= limit) {
            chain::give_up(st);
            session_log(st, stamps::long_form() + " -初始化无法完成:" + operation + "失败(" + why + "),已重试" +
                                std::to_string(retries) + "次;重新连接后将重新初始化\n");
            return a;
        }
        const double pause = retry_pause_seconds(self);
        session_log(st, stamps::long_form() + " -" + operation + "未完成(" + why + "),第" +
                            std::to_string(retries + 1) + "次重试(共" + std::to_string(limit) + "次),暂停" +
                            values::text_of(py::float_(pause)) +
                            "秒,nRequestID:" + values::text_of(required(p.record.ptr(), keys::nRequestID)) + "\n");
        if (!pause_before_retry(self, st, p.record.ptr(), connection)) return a;
        renumber(st, p);
        a = attempt(self, st, p, no_log);
    }
}

void send_query(PyObject* self, TraderSession& st, PyObject* item) {
    PendingRequest p = unpack_pending(item);
    PyObject* record = p.record.ptr();
    const long long id = required(record, keys::nRequestID).cast<long long>();
    requeries::taken(st, id);
    const bool no_log = flag_set(record, keys::no_log);
    const bool wait_return = flag_set(record, keys::wait_return);

    const chain::Step step = chain::step_of(st, id);
    if (step == chain::Step::obsolete) {
        // A newer connection restarted the chain, or this one gave up: not sent.
        chain::forget(st, id);
        session_log(st,
                    stamps::long_form() + " -" + values::text_of(p.operation) +
                        ":登录流程已重新开始或已中止,不再发送,nRequestID:" + std::to_string(id) + "\n",
                    false);
        if (wait_return) results::put_outcome(st, id, results::Outcome::Unanswered);
        return;
    }
    Attempt a = attempt(self, st, p, no_log);
    if (step == chain::Step::current) {
        a = finish_chain_step(self, st, p, std::move(a), no_log);
        chain::forget(st, required(record, keys::nRequestID).cast<long long>());
    }
    if (wait_return) results::put_outcome(st, id, a.outcome());
}

// A fault of one send (a malformed item, a failing log) ends the sender with
// the error set: its WorkThread reports it and the fatal-error shutdown follows.
// Once the sender has ended, at its StopSentinel or by a fault, no query is
// answered any more: every caller still waiting for an outcome (its query
// queued behind the sentinel, or dropped from the channel) and every later
// one gets it at once instead of waiting for ever.
PyObject* whilereq(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        PyObject* ended = workers::run(st->sendReqQryqueue.ptr(), [&](PyObject* item) { send_query(self, *st, item); });
        results::close_results(*st);
        return ended;
    });
}

constexpr methods::Row kQuerySenderRows[] = {
    {"_whilereq",
     methods::method<whilereq>,
     {},
     "Query sender: send each query within flow control, one in flight at a time."},
};

}  // namespace

extern const methods::Table query_sender_methods{kQuerySenderRows};

void install_query_sender_attributes(py::handle cls) {
    cls.attr("_answer_wait") = py::float_(kQuerySenderAnswerWait);
    cls.attr("_retry_pause") = py::float_(kQuerySenderRetryPause);
    cls.attr("_retry_limit") = py::int_(kQuerySenderRetryLimit);
}

}  // namespace fxlink::trader
