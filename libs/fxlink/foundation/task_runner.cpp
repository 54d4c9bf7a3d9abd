/*
 * Drives an asyncio loop on a worker thread and lets other threads hand it coroutines. All state
 * lives in Python attributes of the instance, which the functions here read and set. Starting
 * creates a thread whose body is run_loop; stopping merely schedules the loop's stop, and run_loop
 * itself then cancels what is left, closes the loop and shuts the pool down. A runner goes through
 * this once, since a closed loop cannot run again.
 */
#include "foundation/task_runner.h"

#include <optional>

#include "foundation/class_registry.h"
#include "foundation/daily_log.h"
#include "foundation/executor_call.h"
#include "foundation/host.h"
#include "foundation/method_table.h"
#include "foundation/time_stamps.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::taskrunner {
namespace {

constexpr const char kNotStarted[] = "事件循环未启动，请先调用 start_loop()";
constexpr const char kStopped[] = "事件循环已停止，不能再次启动，请新建 AsyncTaskRunner";

// __init__(self, logfile, _print=True, sf='').
void init_runner(PyObject* self_ptr, methods::Args a) {
    py::handle self = self_ptr, logfile = a[0], print = a[1], sf = a[2];
    // The loop is made by the constructing thread and only later run by the worker, so _loop
    // exists before start_loop is called.
    py::object loop = host().asyncio.attr("new_event_loop")();
    self.attr("_loop") = loop;
    self.attr("_loop_running") = false;
    self.attr("_loop_thread") = py::none();
    self.attr("_logfile") = logfile;
    self.attr("_print") = print;
    self.attr("sf") = sf;
    py::object executor = host().ThreadPoolExecutor();
    self.attr("_executor") = executor;
    // Calls sent to the loop's default executor share the pool that async_wrapper uses.
    loop.attr("set_default_executor")(executor);
}

// Cancels every unfinished task of the loop and lets the cancellations run,
// so the futures handed to clients resolve (as cancelled) instead of hanging.
void cancel_pending(py::object loop) {
    py::object all_tasks = host().asyncio.attr("all_tasks");
    py::object gather = host().asyncio.attr("gather");
    // One round may not be enough: a task can catch its cancellation and go on, or start new tasks
    // while it winds down. The rounds repeat until none is unfinished.
    while (true) {
        py::list pending;
        for (py::handle task : all_tasks(loop))
            if (!task.attr("done")().cast<bool>()) pending.append(task);
        if (py::len(pending) == 0) return;
        for (py::handle task : pending) task.attr("cancel")();
        // cancel() only requests; the tasks see it when the loop runs again. With
        // return_exceptions, the first cancelled task does not end the gathering before the others
        // are done.
        loop.attr("run_until_complete")(gather(*pending, "return_exceptions"_a = true));
    }
}

// Closes the loop, waits for the pool's calls to end, marks the runner stopped.
void finish(py::handle self, py::handle loop) {
    loop.attr("close")();
    // Closing the loop shuts its default executor down without waiting, so this call is the one
    // that waits for running calls.
    self.attr("_executor").attr("shutdown")("wait"_a = true);
    // Cleared last: while the pool is still draining, start_loop returns at once instead of
    // finding a closed loop.
    self.attr("_loop_running") = false;
}

void run_loop(PyObject* self_ptr, methods::Args) {
    py::handle self = self_ptr;
    py::object loop = self.attr("_loop");
    host().asyncio.attr("set_event_loop")(loop);
    // The first error is kept while the cleanup runs and is thrown at the end, so a failing loop
    // still has its tasks cancelled and its pool shut down.
    std::optional<py::error_already_set> failure;
    try {
        loop.attr("run_forever")();
    } catch (py::error_already_set& e) {
        failure = std::move(e);
    }
    try {
        cancel_pending(loop);
    } catch (py::error_already_set& e) {
        // An error from run_forever takes precedence over one from the cancelling.
        if (!failure) failure = std::move(e);
    }
    finish(self, loop);
    if (failure) throw std::move(*failure);
}

void start_loop(PyObject* self_ptr, methods::Args) {
    py::handle self = self_ptr;
    if (py::bool_(self.attr("_loop_running"))) return;
    // The loop is closed once run_loop has ended, so a start after a stop raises here.
    if (self.attr("_loop").attr("is_closed")().cast<bool>()) {
        PyErr_SetString(PyExc_RuntimeError, kStopped);
        throw py::error_already_set();
    }
    // The bound method keeps the runner alive while the thread holds it; as a daemon, the thread
    // does not keep the process from exiting.
    py::object thread = host().WorkThread("target"_a = self.attr("run_loop"), "args"_a = py::tuple(),
                                          "kwargs"_a = py::dict(), "daemon"_a = true);
    self.attr("_loop_thread") = thread;
    thread.attr("start")();
    self.attr("_loop_running") = true;
    // Sleeping releases the GIL, which lets the new thread get into run_forever meanwhile.
    host().tm.attr("sleep")(0.1);
}

void stop_loop(PyObject* self_ptr, methods::Args) {
    py::handle self = self_ptr;
    if (!py::bool_(self.attr("_loop_running"))) return;
    py::object loop = self.attr("_loop");
    // loop.stop is not thread-safe by itself. Scheduling it this way also wakes a loop that is
    // idle in its selector.
    loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    // Called from the loop's own thread: the stop is scheduled; joining
    // would wait for this very thread.
    py::object running = host().asyncio.attr("_get_running_loop")();
    // _get_running_loop gives None, rather than raising, on a thread with no running loop, so
    // other threads go on to the join.
    if (running.is(loop)) return;
    // The join covers the cleanup in run_loop too: when it returns, the pool's calls have ended.
    self.attr("_loop_thread").attr("join")();
}

py::object submit_async_task(PyObject* self_ptr, methods::Args a) {
    py::handle self = self_ptr, coro = a[0];
    // Without this check a coroutine could be queued on a loop that is not running, and its future
    // would stay unresolved.
    if (!py::bool_(self.attr("_loop_running"))) {
        PyErr_SetString(PyExc_RuntimeError, kNotStarted);
        throw py::error_already_set();
    }
    return host().asyncio.attr("run_coroutine_threadsafe")(coro, self.attr("_loop"));
}

void on_task_complete(PyObject* self_ptr, methods::Args a) {
    py::handle self = self_ptr, future = a[0];
    // This test has to come first, as exception() raises on a cancelled future instead of
    // returning.
    if (future.attr("cancelled")().cast<bool>()) return;  // a cancelled task is no error
    py::object err = future.attr("exception")();
    if (err.is_none()) return;
    // The formatted pieces carry their own line ends, hence the join on an empty string below.
    py::list lines = host().traceback.attr("format_exception")(py::type::of(err), err, err.attr("__traceback__"));
    std::string message = stamps::long_form() + " -" + py::str("").attr("join")(lines).cast<std::string>() + "\n";
    py::str text(message);
    dailylog::write(text.ptr(), self.attr("_logfile").ptr(), py::bool_(self.attr("_print")), self.attr("sf").ptr());
}

py::object async_wrapper(PyObject* self_ptr, methods::Args a) {
    py::handle self = self_ptr, func = a[0];
    // The arguments are bound now, leaving a call that the pool can make with none: func with (1,
    // 2) and {"k": 3} becomes func(1, 2, k=3).
    py::object call =
        host().partial(func, *py::reinterpret_borrow<py::tuple>(a[1]), **py::reinterpret_borrow<py::dict>(a[2]));
    return make_executor_call(self.attr("_loop"), self.attr("_executor"), call);
}

using methods::arg;
using methods::opt;

// The order of a row's arguments is the index order in the function: for __init__, a[0] is
// logfile, a[1] is _print and a[2] is sf.
constexpr methods::Row kRunnerRows[] = {
    {"__init__", methods::constructor<init_runner>, {arg("logfile"), opt("_print", true), opt("sf", "")}, nullptr},
    {"start_loop", methods::method<start_loop>, {}, "在独立线程中启动事件循环"},
    {"run_loop", methods::method<run_loop>, {}, nullptr},
    {"stop_loop", methods::method<stop_loop>, {}, "停止事件循环（线程安全）"},
    {"submit_async_task", methods::method<submit_async_task>, {arg("coro")}, "提交异步任务到事件循环（线程安全）"},
    {"on_task_complete", methods::method<on_task_complete>, {arg("future")}, nullptr},
    {"async_wrapper",
     methods::method<async_wrapper>,
     {arg("func"), methods::star_args("args"), methods::star_kwargs("kws")},
     "将阻塞函数提交进线程池(若线程池已满需排队等待直到有线程执行结束),以支持协程中使用,"
     "事件循环工作在某单个线程中(可以不属于self.executor)"},
};

void install_members(py::handle cls) { methods::install(cls, kRunnerRows); }

}  // namespace

py::object make_class() {
    init_executor_call_type();
    return classes::build_class("AsyncTaskRunner", py::make_tuple(), py::none(), install_members);
}

}  // namespace fxlink::taskrunner
