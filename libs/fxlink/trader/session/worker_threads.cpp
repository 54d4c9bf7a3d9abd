#include "trader/session/worker_threads.h"

#include <vector>

#include "foundation/host.h"
#include "foundation/stop_sentinel.h"
#include "foundation/worker_stop.h"
#include "trader/session/request_results.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

using ObjectMember = py::object TraderSession::*;

// A WorkThread running self.<body>() with no arguments; the fatal-error
// thread alone has no exception channel.
py::object make_worker(PyObject* self, TraderSession& st, const char* body, const char* prefix,
                       bool reports_errors = true) {
    py::dict kwargs;
    kwargs["target"] = py::handle(self).attr(body);
    kwargs["args"] = py::tuple();
    kwargs["kwargs"] = py::dict();
    if (reports_errors) kwargs["exception_queue"] = st.exception_queue;
    if (prefix != nullptr) kwargs["name_prefix"] = prefix;
    return host().WorkThread(**kwargs);
}

void start(const py::object& thread) { thread.attr("start")(); }

bool alive(const py::object& thread) {
    if (!thread) return false;
    try {
        return thread.attr("is_alive")().cast<bool>();
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return false;
    }
}

// Workers that read a channel of the session's own, which gets their
// StopSentinel; the command threads and the quote processor read the
// client's channels and end on the stopping flag instead.
struct Stoppable {
    ObjectMember thread;
    ObjectMember input;
};

const Stoppable kStoppable[] = {
    {&TraderSession::sendreqqry, &TraderSession::sendReqQryqueue},
    {&TraderSession::sendreqqry, &TraderSession::RoadOne},  // ends its wait for an answer
    {&TraderSession::sendrsp, &TraderSession::sendOnRspqueue},
    {&TraderSession::sendreqqry_order, &TraderSession::sendReqQryqueue_order},
    {&TraderSession::sendOnRtnOrder, &TraderSession::OnRtnOrderqueue},
    {&TraderSession::sendOnRtnTrade, &TraderSession::OnRtnTradequeue},
    {&TraderSession::savedata, &TraderSession::save_data_queue},
    {&TraderSession::exception, &TraderSession::exception_queue},
};

const ObjectMember kThreads[] = {
    &TraderSession::sendreqqry,     &TraderSession::sendrsp,        &TraderSession::sendreqqry_order,
    &TraderSession::sendOnRtnOrder, &TraderSession::sendOnRtnTrade, &TraderSession::newquote,
    &TraderSession::init_queue,     &TraderSession::exception,      &TraderSession::reqoperation,
    &TraderSession::orderoperation, &TraderSession::savedata,
};

}  // namespace

void start_workers(PyObject* self, TraderSession& st) {
    py::list threads = st.threads;

    st.sendreqqry = make_worker(self, st, "_whilereq", "TD_whilereq");
    st.sendreqqry_order = make_worker(self, st, "_whilereq_order", "TD_whilereq_order");
    st.sendrsp = make_worker(self, st, "_checkrsp", nullptr);
    st.sendOnRtnOrder = make_worker(self, st, "_checkOnRtnOrder", nullptr);
    st.sendOnRtnTrade = make_worker(self, st, "_checkOnRtnTrade", nullptr);
    for (const py::object& t : {st.sendreqqry, st.sendrsp, st.sendOnRtnOrder, st.sendOnRtnTrade}) threads.append(t);
    for (const py::object& t : {st.sendreqqry, st.sendrsp, st.sendreqqry_order, st.sendOnRtnOrder, st.sendOnRtnTrade})
        start(t);

    if (!st.quote_queue.is_none()) {
        st.newquote = make_worker(self, st, "_NewQuote", nullptr);
        threads.append(st.newquote);
        start(st.newquote);
    }

    st.init_queue = make_worker(self, st, "init_notify", nullptr);
    start(st.init_queue);
    st.exception = make_worker(self, st, "exception_thread_td", nullptr, false);
    start(st.exception);

    st.reqoperation = make_worker(self, st, "_ReqOperation", nullptr);
    threads.append(st.reqoperation);
    start(st.reqoperation);
    st.orderoperation = make_worker(self, st, "_OrderOperation", nullptr);
    threads.append(st.orderoperation);
    start(st.orderoperation);
    st.savedata = make_worker(self, st, "_save_data", nullptr);
    threads.append(st.savedata);
    start(st.savedata);
}

void stop_workers(TraderSession& st) {
    st.stopping.store(true);
    shut_down_session(st);
    results::close_results(st);
    for (const Stoppable& w : kStoppable) {
        if (!alive(st.*(w.thread))) continue;
        try {
            (st.*(w.input)).attr("put")(py::handle(stop_sentinel()));
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
    if (alive(st.init_queue)) {
        try {
            st.TimeFrequency.attr("clear")();  // the connect watchdog's put goes through
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
    std::vector<py::object> threads;
    for (ObjectMember thread : kThreads) threads.push_back(st.*thread);
    workers::join_within(threads, kStopSeconds);
    for (const Stoppable& w : kStoppable) workers::drop_left_items(st.*(w.thread), st.*(w.input));
}

}  // namespace fxlink::trader
