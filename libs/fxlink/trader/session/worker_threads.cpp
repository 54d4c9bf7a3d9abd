/*
 * Starts the session's worker threads and ends them again, with the thread fields of TraderSession
 * as the link between the two. Starting fills those fields; stopping reads them through two
 * tables, one pairing threads with the channels that need a sentinel, the other naming the threads
 * to join. The stop sets the flag and ends the waits before it joins, since a worker still blocked
 * would use up the join time.
 */
#include "trader/session/worker_threads.h"

#include <vector>

#include "foundation/work_threads.h"
#include "foundation/worker_stop.h"
#include "records/keys/session.h"
#include "trader/responses/snapshot_writes.h"
#include "trader/session/request_results.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

using ObjectMember = py::object TraderSession::*;

// A WorkThread running self.<body>() with no arguments; the fatal-error
// thread alone has no exception channel.
py::object make_worker(PyObject* self, TraderSession& st, const char* body, const char* prefix,
                       bool reports_errors = true) {
    // The null handle stands for "no exception channel". The fatal-error thread gets it because
    // exception_queue is that thread's own input.
    return workers::work_thread(self, body, reports_errors ? py::handle(st.exception_queue) : py::handle(), prefix);
}

void start_thread(const py::object& thread) { thread.attr("start")(); }

// Workers that read a channel of the session's own, which gets their
// StopSentinel; the command threads and the quote processor read the
// client's channels and end on the stopping flag instead.
struct Stoppable {
    ObjectMember thread;
    ObjectMember input;
};

// A worker appears once for each channel it can block on, so the query sender has two rows: a
// sentinel in its request channel alone would not wake it while it waits for an answer.
const Stoppable kStoppable[] = {
    {&TraderSession::query_sender, &TraderSession::sendReqQryqueue},
    {&TraderSession::query_sender, &TraderSession::response_acks},  // ends its wait for an answer
    {&TraderSession::response_processor, &TraderSession::sendOnRspqueue},
    {&TraderSession::order_sender, &TraderSession::sendReqQryqueue_order},
    {&TraderSession::order_return_processor, &TraderSession::OnRtnOrderqueue},
    {&TraderSession::trade_return_processor, &TraderSession::OnRtnTradequeue},
    {&TraderSession::snapshot_writer, &TraderSession::save_data_queue},
    {&TraderSession::fatal_error_thread, &TraderSession::exception_queue},
};

// The threads to join, including those without a row above. A new worker needs an entry here, and
// one in kStoppable too if it blocks on a channel of the session's own.
const ObjectMember kThreads[] = {
    &TraderSession::query_sender,           &TraderSession::response_processor,     &TraderSession::order_sender,
    &TraderSession::order_return_processor, &TraderSession::trade_return_processor, &TraderSession::quote_processor,
    &TraderSession::connect_watchdog,       &TraderSession::fatal_error_thread,     &TraderSession::command_thread,
    &TraderSession::order_command_thread,   &TraderSession::snapshot_writer,
};

}  // namespace

void start_workers(PyObject* self, TraderSession& st) {
    py::list threads = st.threads;

    // These five are created before the first of them starts, so none runs while another's field
    // is still unset.
    st.query_sender = make_worker(self, st, "_whilereq", "TD_whilereq");
    st.order_sender = make_worker(self, st, "_whilereq_order", "TD_whilereq_order");
    st.response_processor = make_worker(self, st, "_checkrsp", nullptr);
    st.order_return_processor = make_worker(self, st, "_checkOnRtnOrder", nullptr);
    st.trade_return_processor = make_worker(self, st, "_checkOnRtnTrade", nullptr);
    // The order sender is started below but not added to `threads`; the stop still finds it
    // through its field.
    for (const py::object& t :
         {st.query_sender, st.response_processor, st.order_return_processor, st.trade_return_processor})
        threads.append(t);
    for (const py::object& t : {st.query_sender, st.response_processor, st.order_sender, st.order_return_processor,
                                st.trade_return_processor})
        start_thread(t);

    // Without a quote channel there is nothing to read, so no quote processor is created.
    if (!st.quote_queue.is_none()) {
        workers::start_listed(st.quote_processor, make_worker(self, st, "_NewQuote", nullptr), threads);
    }

    // The watchdog and the fatal-error thread are started but stay out of `threads`.
    st.connect_watchdog = make_worker(self, st, "init_notify", nullptr);
    start_thread(st.connect_watchdog);
    st.fatal_error_thread = make_worker(self, st, "exception_thread_td", nullptr, false);
    start_thread(st.fatal_error_thread);

    workers::start_listed(st.command_thread, make_worker(self, st, "_ReqOperation", nullptr), threads);
    workers::start_listed(st.order_command_thread, make_worker(self, st, "_OrderOperation", nullptr), threads);
    workers::start_listed(st.snapshot_writer, make_worker(self, st, "_save_data", nullptr), threads);
}

void stop_workers(TraderSession& st) {
    // Set before anything is woken, so a worker that returns from its wait already sees that the
    // session is stopping.
    st.stopping.store(true);
    shut_down_session(st);
    results::close_results(st);
    std::vector<workers::ChannelReader> readers;
    for (const Stoppable& w : kStoppable) readers.push_back({st.*(w.thread), st.*(w.input)});
    workers::post_stop_sentinels(readers);
    if (st.snapshots) st.snapshots->rest.stop();  // the writer takes its StopSentinel at once
    if (workers::running(st.connect_watchdog)) {
        try {
            st.flow_control.attr("clear")();  // the connect watchdog's put goes through
        } catch (py::error_already_set&) {
            // A failed clear must not end the stop: the joins below still have to run.
            PyErr_Clear();
        }
    }
    // The vector holds its own references, so the thread objects stay alive through the join even
    // if a field is reassigned.
    std::vector<py::object> threads;
    for (ObjectMember thread : kThreads) threads.push_back(st.*thread);
    workers::join_and_drop(readers, threads, workers::kStopSeconds);
    // Comes after the join, so the snapshot writer has first had the common time limit to end by
    // itself. The callback sends the helper's lines to the session log.
    workers::finish_snapshot_writer(st.snapshot_writer, [&st](const std::string& line) { session_log(st, line); });
}

}  // namespace fxlink::trader
