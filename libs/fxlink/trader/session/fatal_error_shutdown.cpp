// The fatal-error shutdown (exception_thread_td), run once on its own
// thread: the first FatalErrorReport is logged, the input-driven workers get
// the StopSentinel, the client gets its death notice, the position snapshot
// is written, the CTP API is released and "交易接口释放" is printed. Each
// step runs whatever became of the one before it. From its start the
// session counts as shut down: threads waiting for the login end, orders are
// refused, and blocking queries get their outcome at once.
#include "trader/session/fatal_error_shutdown.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/error_boundary.h"
#include "foundation/host.h"
#include "foundation/stop_sentinel.h"
#include "foundation/time_stamps.h"
#include "foundation/worker_loop.h"
#include "trader/session/api_guard.h"
#include "trader/session/position_snapshot.h"
#include "trader/session/request_results.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

using ObjectMember = py::object TraderSession::*;

// The workers that get a StopSentinel, in this order, with their input.
struct Stopped {
    ObjectMember thread;
    ObjectMember input;
};

const Stopped kFatalErrorShutdownStopped[] = {
    {&TraderSession::query_sender, &TraderSession::sendReqQryqueue},
    {&TraderSession::response_processor, &TraderSession::sendOnRspqueue},
    {&TraderSession::order_return_processor, &TraderSession::OnRtnOrderqueue},
    {&TraderSession::trade_return_processor, &TraderSession::OnRtnTradequeue},
    {&TraderSession::quote_processor, &TraderSession::quote_queue},
    {&TraderSession::command_thread, &TraderSession::Reqqueue},
};

bool is_alive(const py::object& thread) {
    if (!thread) return false;
    py::object running = thread.attr("is_alive")();
    int truth = PyObject_IsTrue(running.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// A step of the shutdown whose failure is logged and does not stop the
// steps after it.
template <class Step>
void run_step(TraderSession& st, const char* what, Step step) {
    if (boundary::run(step)) return;
    const std::string line =
        stamps::long_form() + " -交易接口关闭时" + what + "执行出错,错误信息:" + boundary::take_error_text() + "\n";
    session_log(st, line);
}

// The steps of the shutdown, each run whatever became of the one before it.
void run_shutdown(TraderSession& st, const py::object& report) {
    shut_down_session(st);
    run_step(st, "写日志", [&] {
        session_log(st, "\n" + stamps::long_form() + "------------------------------+\n" +
                            py::str(report).cast<std::string>() + "\n");
    });
    for (const Stopped& w : kFatalErrorShutdownStopped) {
        run_step(st, "停止线程", [&] {
            if (!is_alive(st.*(w.thread))) return;
            if (workers::put((st.*(w.input)).ptr(), stop_sentinel()) < 0) throw py::error_already_set();
        });
    }
    run_step(st, "通知客户端", [&] {
        if (st.OVexception_queue.is_none()) return;
        if (workers::put(st.OVexception_queue.ptr(), stop_sentinel()) < 0) throw py::error_already_set();
    });
    run_step(st, "log_json", [&] { write_position_snapshot(st); });
    run_step(st, "Release", [&] { release_api(st); });
    results::close_results(st);
    run_step(st, "print", [&] { host().print("交易接口释放"); });
}

PyObject* exception_thread_td(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        PyObject* taken = workers::take(st->exception_queue.ptr());
        if (taken == nullptr) return nullptr;
        py::object report = py::reinterpret_steal<py::object>(taken);
        // A construction that failed dismantles the session itself and only
        // ends this thread with the StopSentinel.
        if (st->shut_down.load() && is_stop_sentinel(report.ptr())) Py_RETURN_NONE;
        run_shutdown(*st, report);
        Py_RETURN_NONE;
    });
}

constexpr methods::Row kFatalErrorShutdownRows[] = {
    {"exception_thread_td",
     methods::method<exception_thread_td>,
     {},
     "Fatal-error shutdown: handle the first FatalErrorReport and end the session."},
};

}  // namespace

extern const methods::Table fatal_error_shutdown_methods{kFatalErrorShutdownRows};

}  // namespace fxlink::trader
