#include "backtest/session_end.h"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "backtest/after_run_commands.h"
#include "foundation/error_boundary.h"
#include "foundation/time_stamps.h"
#include "foundation/worker_stop.h"
#include "trader/responses/snapshot_writes.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// At exit: when the feeder has released its last quote, lets the end step
// run to its end (the client takes nothing more, so the end wait stops
// waiting for it) and waits for the feeder within kEndStepSeconds; one log
// line when it has not ended by then. A run still replaying is not waited
// for.
void wait_for_end_step(BacktestSession& st) {
    st.exiting.store(true);
    if (!workers::running(st.replay_feeder) || !st.replay_delivered.load()) return;
    st.client_gone.store(true);
    st.replay_signal.notify();  // a feeder waiting for the client's last reaction
    workers::join_within({st.replay_feeder}, kEndStepSeconds);
    if (!workers::running(st.replay_feeder)) return;
    try {
        session_log(st, stamps::long_form() + " -回测结束步骤" + std::to_string(static_cast<int>(kEndStepSeconds)) +
                            "秒内未完成,退出不再等待\n");
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

PyObject* exit_hook(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        BacktestSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        wait_for_end_step(*st);
        stop_workers(*st);
        Py_RETURN_NONE;
    });
}

constexpr methods::Row kExitHook{"TraderBackTestApi_exit",
                                 methods::method<exit_hook>,
                                 {},
                                 "Ends the backtest session's workers before the interpreter finalises."};

}  // namespace

void stop_workers(BacktestSession& st, double seconds, bool keep_commands) {
    st.stopping.store(true);
    st.replay_signal.notify();                    // a feeder's pause ends at once
    if (st.snapshots) st.snapshots->rest.stop();  // so does the snapshot writer's rest
    if (!keep_commands) stop_after_run(st);
    const std::vector<workers::ChannelReader> readers{
        {st.quote_processor, st.quote_queue},       {st.query_sender, st.sendReqQryqueue},
        {st.query_sender, st.response_acks},  // ends its wait for an answer
        {st.response_processor, st.sendOnRspqueue}, {st.snapshot_writer, st.save_data_queue},
        {st.exception_reader, st.exception_queue},
    };
    workers::post_stop_sentinels(readers);
    const py::object none;
    workers::join_and_drop(readers,
                           {st.replay_feeder, st.quote_processor, keep_commands ? none : st.command_thread,
                            st.query_sender, st.response_processor, st.snapshot_writer, st.exception_reader},
                           seconds);
    workers::finish_snapshot_writer(st.snapshot_writer, [&st](const std::string& line) { session_log(st, line); });
}

void end_after_run(PyObject* self, BacktestSession& st) {
    // The writer takes its StopSentinel after the triggers queued before it.
    // The command thread, which has left the run at the feeder's probe, goes
    // on answering unless the interpreter is exiting.
    stop_workers(st, kEndStepSeconds, !st.exiting.load());
    if (st.exiting.load()) {
        stop_after_run(st);  // the running hook stops it too (with its join)
        return;              // and is not withdrawn under itself
    }
    try {
        serve_after_run(st);  // its own exit hook registered before this one is withdrawn
    } catch (py::error_already_set& e) {
        session_log(st, stamps::long_form() + " -回测结束后命令线程未能继续:" + boundary::error_text(e) + "\n");
        stop_after_run(st);
    }
    try {
        workers::withdraw_exit_hook(self, kExitHook);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

void register_session_exit_hook(PyObject* self) { workers::register_exit_hook(self, kExitHook); }

}  // namespace fxlink::backtest
