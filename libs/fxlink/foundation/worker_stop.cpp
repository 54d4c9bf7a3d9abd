/*
 * Ends worker threads in steps: sentinels go to the readers still running, the threads are joined
 * against one shared deadline, and leftovers are cleared from channels whose reader has ended. The
 * puts, joins and clears swallow Python errors, so one bad thread or channel does not keep the
 * others from their turn. end_after_release sets the outer order around a stop callback, and
 * flushes the log only after it.
 */
#include "foundation/worker_stop.h"

#include <chrono>
#include <optional>

#include "foundation/daily_log.h"
#include "foundation/stop_sentinel.h"
#include "foundation/time_stamps.h"
#include "foundation/worker_loop.h"

namespace py = pybind11;

namespace fxlink::workers {
namespace {

py::object atexit_module() {
    static PyObject* module = nullptr;  // kept for the life of the process
    // A failed import leaves the pointer null, so the next call tries again.
    if (module == nullptr) {
        module = PyImport_ImportModule("atexit");
        if (module == nullptr) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(module);
}

}  // namespace

bool running(const py::object& thread) {
    if (!thread || thread.is_none()) return false;
    try {
        return py::cast<bool>(thread.attr("is_alive")());
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return false;
    }
}

void post_stop_sentinels(const std::vector<ChannelReader>& readers) {
    for (const ChannelReader& r : readers) {
        if (!running(r.thread) || !r.input || r.input.is_none()) continue;
        if (put(r.input.ptr(), stop_sentinel()) < 0) PyErr_Clear();
    }
}

void join_and_drop(const std::vector<ChannelReader>& readers, const std::vector<py::object>& threads, double seconds) {
    // The joins come first because drop_left_items leaves a channel alone while its reader is
    // alive.
    join_within(threads, seconds);
    for (const ChannelReader& r : readers) drop_left_items(r.thread, r.input);
}

void join_within(const std::vector<py::object>& threads, double seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(seconds);
    const unsigned long current = PyThread_get_thread_ident();
    for (const py::object& thread : threads) {
        if (!thread) continue;
        try {
            py::object ident = thread.attr("ident");
            if (!ident.is_none() && ident.cast<unsigned long>() == current) continue;  // never wait for oneself
            // The time left shrinks from thread to thread: of 1.0 second, a first join taking 0.7
            // leaves 0.3 for the second, and once the deadline has passed the rest get 0.0, not a
            // negative timeout.
            const double left = std::chrono::duration<double>(deadline - clock::now()).count();
            thread.attr("join")(left > 0.0 ? left : 0.0);
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
}

void finish_snapshot_writer(const py::object& writer, const std::function<void(const std::string&)>& log) {
    if (!running(writer)) return;
    join_within({writer}, kSnapshotWriterSeconds);
    if (!running(writer)) return;
    try {
        log(stamps::long_form() + " -快照文件写入" + std::to_string(static_cast<int>(kSnapshotWriterSeconds)) +
            "秒内未完成,不再等待;文件保持最后一次写完时的内容\n");
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

void drop_left_items(const py::object& reader, const py::object& channel) {
    if (!channel || channel.is_none()) return;
    try {
        // Asked directly, not through running(): there a failing is_alive counts as ended, while
        // here it jumps to the catch and the items stay.
        if (reader && py::cast<bool>(reader.attr("is_alive")())) return;
        channel.attr("clear")();
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

void register_exit_hook(PyObject* self, const methods::Row& hook) {
    atexit_module().attr("register")(methods::bound_function(hook, self));
}

void withdraw_exit_hook(PyObject* self, const methods::Row& hook) {
    // atexit finds the entry by equality and ignores a function it does not hold, so `self` and
    // `hook` must be those given at registration.
    atexit_module().attr("unregister")(methods::bound_function(hook, self));
}

void end_after_release(PyObject* self, const methods::Row& hook, const std::function<void()>& release,
                       const std::function<void()>& stop) {
    // Holding the failure here also takes it out of the interpreter's error indicator, so stop()
    // runs its Python calls with no error pending.
    std::optional<py::error_already_set> failure;
    try {
        release();
    } catch (py::error_already_set& e) {
        failure = std::move(e);
    }
    stop();
    // The session's entries are in its file when its end returns, unless the
    // disk holds them up for long.
    dailylog::flush_session_logs(kLogFlushSeconds);
    try {
        // An error here is dropped so that it cannot take the place of the release's failure.
        withdraw_exit_hook(self, hook);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    if (failure) throw *failure;
}

}  // namespace fxlink::workers
