#include "trader/session/worker_threads.h"

#include <vector>

#include "foundation/host.h"
#include "foundation/stop_sentinel.h"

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

// Worker thread and the input channel its StopSentinel goes to.
struct Stoppable {
    ObjectMember thread;
    ObjectMember input;
};

const Stoppable kStoppable[] = {
    {&TraderSession::query_sender, &TraderSession::sendReqQryqueue},
    {&TraderSession::response_processor, &TraderSession::sendOnRspqueue},
    {&TraderSession::order_sender, &TraderSession::sendReqQryqueue_order},
    {&TraderSession::order_return_processor, &TraderSession::OnRtnOrderqueue},
    {&TraderSession::trade_return_processor, &TraderSession::OnRtnTradequeue},
    {&TraderSession::quote_processor, &TraderSession::quote_queue},
    {&TraderSession::command_thread, &TraderSession::Reqqueue},
    {&TraderSession::order_command_thread, &TraderSession::Orderqueue},
    {&TraderSession::snapshot_writer, &TraderSession::save_data_queue},
    {&TraderSession::fatal_error_thread, &TraderSession::exception_queue},
};

}  // namespace

void start_workers(PyObject* self, TraderSession& st) {
    py::list threads = st.threads;

    st.query_sender = make_worker(self, st, "_whilereq", "TD_whilereq");
    st.order_sender = make_worker(self, st, "_whilereq_order", "TD_whilereq_order");
    st.response_processor = make_worker(self, st, "_checkrsp", nullptr);
    st.order_return_processor = make_worker(self, st, "_checkOnRtnOrder", nullptr);
    st.trade_return_processor = make_worker(self, st, "_checkOnRtnTrade", nullptr);
    for (const py::object& t :
         {st.query_sender, st.response_processor, st.order_return_processor, st.trade_return_processor})
        threads.append(t);
    for (const py::object& t : {st.query_sender, st.response_processor, st.order_sender, st.order_return_processor,
                                st.trade_return_processor})
        start(t);

    if (!st.quote_queue.is_none()) {
        st.quote_processor = make_worker(self, st, "_NewQuote", nullptr);
        threads.append(st.quote_processor);
        start(st.quote_processor);
    }

    st.connect_watchdog = make_worker(self, st, "init_notify", nullptr);
    start(st.connect_watchdog);
    st.fatal_error_thread = make_worker(self, st, "exception_thread_td", nullptr, false);
    start(st.fatal_error_thread);

    st.command_thread = make_worker(self, st, "_ReqOperation", nullptr);
    threads.append(st.command_thread);
    start(st.command_thread);
    st.order_command_thread = make_worker(self, st, "_OrderOperation", nullptr);
    threads.append(st.order_command_thread);
    start(st.order_command_thread);
    st.snapshot_writer = make_worker(self, st, "_save_data", nullptr);
    threads.append(st.snapshot_writer);
    start(st.snapshot_writer);
}

void stop_started_workers(TraderSession& st) {
    shut_down_session(st);
    std::vector<py::object> stopped;
    for (const Stoppable& w : kStoppable) {
        const py::object& thread = st.*(w.thread);
        if (!alive(thread)) continue;
        try {
            (st.*(w.input)).attr("put")(py::handle(stop_sentinel()));
            stopped.push_back(thread);
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
    if (alive(st.connect_watchdog)) {
        try {
            st.flow_control.attr("clear")();
            stopped.push_back(st.connect_watchdog);
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
    for (const py::object& thread : stopped) {
        try {
            thread.attr("join")(5.0);
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
}

}  // namespace fxlink::trader
