// backtest_quote, the replay feeder: walks the engine's quote sources in lock
// step, one row of each per step (quote_source.h). It releases no quote
// before the session is ready, and then each quote only when the lock step
// (lock_step_gate.h) is open: the client's reaction to a quote is booked
// before the next quote is marked. It prints its progress per step
// (replay_progress.h), and after the last step queues the end marker,
// empties the engine's data_dfs, runs the end-of-run step and then ends the
// session's workers.
//
// A released quote's pass runs on the releasing thread while the quote
// thread waits idle on its empty channel (the quote would be the next and
// only item it takes), which spares the lock step a thread hand-off. Where
// the client's quote channel takes a demand hook (foundation/channel_demand.h),
// the client's own take that finds it empty releases the next quote when the
// lock step is open, on the client's thread, and the feeder sleeps until it
// has something to do (a release the hook could not make, the end); a take
// of the client's answer channel likewise runs the command it waits for
// (CommandHook). Otherwise the feeder tests the channels through the
// contract: it sleeps on the module's own signal while the quote thread or
// the command thread is at work, and gives the client its turn after each
// quote or answer it was given and while the client's side is not done
// (ClientHandOff, replay_waits.h).
//
// The end-of-run step waits until nothing can still add a row: the quote
// thread has handled the end marker and every command sent before the end
// has run (a probe object put on Reqqueue has reached the command thread,
// which leaves the run there; what follows the probe is answered after the
// end step). Where the client's quote channel takes the demand hook, the
// probe goes on Reqqueue before the end marker, once the client has reacted
// to the last quote, so what it sends on the marker never reaches the
// results; elsewhere the probe follows once the client has taken the marker.
// When the quote thread has ended, the feeder stops waiting for it, logs
// that, pushes the end marker itself and goes on to the end step. An end
// step that fails is logged with its traceback.
//
// The session's stop (its exit hook) ends the feeder at its next step or
// wait while quotes are still to be released: it logs that the replay was
// stopped before its end and returns, without the end-of-run step (no end
// marker, no result file). Once the last quote is released, the exit hook
// instead waits for the end step, and the end wait no longer waits for the
// client, which takes nothing more.
#include "backtest/replay_feeder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "backtest/answer_routing.h"
#include "backtest/command_thread.h"
#include "backtest/hook_errors.h"
#include "backtest/lock_step_gate.h"
#include "backtest/quote_source.h"
#include "backtest/quote_thread.h"
#include "backtest/replay_progress.h"
#include "backtest/replay_waits.h"
#include "backtest/run_results.h"
#include "backtest/session_end.h"
#include "backtest/session_state.h"
#include "foundation/channel_demand.h"
#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/gil_release.h"
#include "foundation/owned.h"
#include "foundation/time_stamps.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/session.h"
#include "records/notify_routing.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

constexpr auto kFeederEndPoll = std::chrono::milliseconds(1);

bool channel_empty(PyObject* channel) {
    Owned answer = Owned::steal(PyObject_CallMethodNoArgs(channel, keys::empty_method));
    const int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// True when the client's quote channel (looked up afresh; none counts) is empty.
bool client_drained(BacktestSession& st) {
    py::object channel = records::notify_channel(st.Notify, keys::quote_queue);
    return !channel || channel.is_none() || channel_empty(channel.ptr());
}

void put_on_quote_queue(BacktestSession& st, PyObject* item) {
    Owned done = Owned::steal(PyObject_CallMethodOneArg(st.quote_queue.ptr(), keys::put, item));
}

// Hands `quote` to the quote pass: on this thread while the quote thread
// waits idle on its empty channel (the pass holds data_lock as it would
// there, so the books and pushes are the same); a pass that fails here is
// passed on to the quote thread, which ends on its error as on its own.
// Otherwise the quote goes on the channel.
void release_quote(BacktestSession& st, Owned quote, const std::function<void()>& before_pushes, KeptPushes& kept) {
    st.quote_items_put.fetch_add(1);
    if (!st.quote_thread_idle.load() || !st.is_login.load() || st.quote_thread_ended.load() ||
        !channel_empty(st.quote_queue.ptr())) {
        put_on_quote_queue(st, quote.get());
        before_pushes();
        return;
    }
    // This is the quote's last use: a quote nobody else holds is pushed as it is.
    bool before_ran = false;
    const bool passed = boundary::run([&] {
        pass_quote(
            st, quote.get(),
            [&] {
                before_ran = true;
                before_pushes();
            },
            &kept);
    });
    if (passed) {
        st.quote_items_done.fetch_add(1);
        return;
    }
    Owned failure = Owned::steal(failed_pass_item());
    put_on_quote_queue(st, failure.get());
    if (!before_ran) before_pushes();
}

void push_end_marker(BacktestSession& st) {
    py::dict marker;
    marker[py::handle(keys::backtestfinished)] = py::handle(keys::backtestfinished);
    marker[py::handle(keys::return_)] = py::handle(Py_True);
    req_back(st, marker.ptr(), Py_True);
}

// The quote thread has ended: nothing forwards the end marker any more.
void end_without_quote_thread(BacktestSession& st) {
    session_log(st, stamps::long_form() + " -回测行情线程已结束,停止回放,回测结束标记直接推送\n");
    push_end_marker(st);
}

// The session stops: the replay ends before its end-of-run step.
void log_stopped(BacktestSession& st) { session_log(st, stamps::long_form() + " -回测已停止,回放未完成\n"); }

// The replay's place: its rows and the next of the current step's to
// release. The feeder releases quotes from it once the lock step is open;
// so does the demand hook of the client's quote channel, on the client's
// thread, when the client comes back for more and the lock step is open.
// Either way the same test decides, with the GIL held, so the quotes, books
// and pushes are the same; `running` keeps the two from releasing at once
// (a release's Python calls may let the other run).
class ReplayCursor {
public:
    ReplayCursor(PyObject* self, BacktestSession& st)
        : st_(st), rows_(st.quote_dfs.ptr()), commands_(self, st, errors_) {
        total_ = py::handle(st.backtest.attr("union_time")).attr("height").cast<long>();
        next_step();
    }
    ~ReplayCursor() {
        if (PyGILState_Check()) uninstall();
    }
    ReplayCursor(const ReplayCursor&) = delete;
    ReplayCursor& operator=(const ReplayCursor&) = delete;

    bool done() const { return done_; }
    bool running() const { return running_.load(); }
    // True once the replay has no next quote or a hook's work failed: the
    // feeder goes on to the end (atomics, readable without the GIL).
    bool over() const { return over_.load(); }
    bool hooked() const { return st_.hooked_quotes != nullptr; }
    bool interrupted() const { return errors_.interrupted(); }
    bool failed() const { return errors_.any(); }
    long total() const { return total_; }
    Py_ssize_t last_step_rows() const { return rows_.last_step_rows(); }

    // Sets the demand hooks of the client's quote and answer channels (as
    // Notify holds them now), where they take one.
    void install() {
        py::object quotes = records::notify_channel(st_.Notify, keys::quote_queue);
        if (quotes && channels::set_demand_hook(quotes.ptr(), &ReplayCursor::quotes_hook, this)) {
            quotes_ = Owned::of(std::move(quotes));
            st_.hooked_quotes = quotes_.get();
            st_.client_came_back.store(true);  // nothing put there yet: nothing to take
        }
        commands_.install(quotes_.get());
    }

    // Clears the hooks, once a release running in one has finished.
    void uninstall() {
        if (quotes_) channels::set_demand_hook(quotes_.get(), nullptr, this);
        st_.hooked_quotes = nullptr;
        quotes_.reset();
        commands_.uninstall();
        while (running_.load() || st_.command_inline.load()) sleep_without_gil(std::chrono::microseconds(10));
        kept_.clear();
    }

    // Raises the error of a hook's failed work, if any.
    void raise_failure() { errors_.raise(); }

    // Releases the next quote on the feeder's thread.
    void advance() {
        running_.store(true);
        try {
            release_next();
        } catch (...) {
            running_.store(false);
            throw;
        }
        running_.store(false);
        if (done_) over_.store(true);
    }

private:
    // Releases the next quote: rows of empty ids are passed over; after a
    // step's last row the progress is printed and the next step's rows are
    // read, which ends the replay when a source has none.
    void release_next() {
        while (!done_ && !st_.stopping.load() && !st_.quote_thread_ended.load()) {
            Owned quote = rows_.quote_at(next_++);
            const bool released = static_cast<bool>(quote);
            // After a step's last row its progress is printed, before the
            // quote's pushes when the row has a quote.
            const bool last = next_ == rows_.size();
            auto progress = [&] {
                if (last) print_progress(rows_.steps(), total_);
            };
            if (released)
                release_quote(st_, std::move(quote), progress, kept_);
            else
                progress();
            if (last) next_step();
            if (released) return;
        }
    }

    void next_step() {
        next_ = 0;
        if (!rows_.next_step()) done_ = true;
    }

    static int quotes_hook(void* context, PyObject* channel) {
        return static_cast<ReplayCursor*>(context)->client_demand(channel);
    }

    // The client found its quote channel empty: it has taken everything and
    // comes back for more. The next quote goes now if the lock step is open;
    // otherwise the feeder is told, and releases it once it is.
    int client_demand(PyObject* channel) {
        if (channel != st_.hooked_quotes) return 0;
        st_.client_came_back.store(true);
        if (done_ || errors_.any() || running_.load() || st_.stopping.load() || st_.quote_thread_ended.load()) {
            st_.replay_signal.notify();
            return 0;
        }
        running_.store(true);
        const int result = errors_.run([&] {
            if (LockStepGate(st_).test() == LockStepGate::State::Open) release_next();
        });
        running_.store(false);
        if (done_ || errors_.any()) over_.store(true);
        // A quote it could not release, or the end: the feeder takes over.
        if (st_.client_came_back.load() || over_.load())
            st_.replay_signal.notify();
        else
            st_.replay_signal.notify_module();  // a feeder that waits for the release to end
        return result;
    }

    BacktestSession& st_;
    ReplayRows rows_;
    HookErrors errors_;
    CommandHook commands_;
    Owned quotes_;          // the client's quote channel that holds the demand hook
    KeptPushes kept_;       // the pushes of the last two quotes released
    std::size_t next_ = 0;  // the next of the current step's rows to release
    long total_ = 0;
    bool done_ = false;
    std::atomic<bool> running_{false}, over_{false};
};

// Waits until the session is ready (its constructor has finished): no quote
// is released before, so that the client takes the first quote, as every
// later one, before the next is marked. False when the session stops first.
bool wait_until_ready(BacktestSession& st) {
    while (!st.is_login.load() && !st.stopping.load()) sleep_without_gil(kFeederEndPoll);
    return !st.stopping.load();
}

// Waits without the GIL until ready() holds or the replay must end; returns
// when it asked for the GIL back.
template <class Ready>
std::chrono::steady_clock::time_point sleep_until(BacktestSession& st, const ReplayCursor& cursor, Ready&& ready,
                                                  bool module) {
    std::chrono::steady_clock::time_point asked;
    gil::without_gil([&] {
        st.replay_signal.wait(
            [&] { return st.stopping.load() || st.quote_thread_ended.load() || cursor.over() || ready(); }, module);
        asked = std::chrono::steady_clock::now();
    });
    return asked;
}

// Releases the quotes in lock step until the last is released (by the
// feeder or a hook), a hook's work fails or is interrupted, the quote thread
// ends or the session stops. Without the hooks, whatever the client has been
// given since its last turn (a quote, an answer) gives it its turn before
// the next test (ClientHandOff): its reaction then shows in the test.
void release_in_lock_step(BacktestSession& st, ReplayCursor& cursor) {
    const LockStepGate gate(st);
    ClientHandOff client;
    std::uint64_t handed = st.client_deliveries.load();  // deliveries up to the client's last turn
    bool waited = false;                                 // the next test follows a wait for the client
    while (!cursor.done() && !cursor.over() && !st.stopping.load() && !st.quote_thread_ended.load()) {
        if (cursor.running()) {  // a hook releases on the client's thread
            sleep_until(st, cursor, [&] { return !cursor.running(); }, true);
            continue;
        }
        if (cursor.hooked() && !st.client_came_back.load()) {  // the client's takes release the quotes
            sleep_until(st, cursor, [&] { return st.client_came_back.load(); }, false);
            continue;
        }
        if (!cursor.hooked()) {
            const std::uint64_t delivered = st.client_deliveries.load();
            if (delivered != handed) {
                handed = delivered;
                client.after_delivery();
                waited = true;
            }
        }
        const LockStepGate::State state = gate.test();
        if (waited) client.found(state != LockStepGate::State::Client);
        waited = false;
        switch (state) {
            case LockStepGate::State::Open:
                cursor.advance();
                break;
            case LockStepGate::State::Module:
                // The client may be at work meanwhile (on an answer): a GIL
                // that came back late may have been taken from it.
                client.taken_since(
                    sleep_until(st, cursor, [&] { return LockStepGate::module_clear(st) || cursor.running(); }, true));
                break;
            case LockStepGate::State::Client:
                client.after_miss();
                waited = true;
                break;
        }
    }
}

// With the demand hooks still set: waits until the client has reacted to
// the last quote, by the lock step that releases a quote. True at once when
// the quote thread has ended or the client takes nothing more (exit); false
// when the session stops or a hook's work failed.
bool wait_for_last_reaction(BacktestSession& st, const ReplayCursor& cursor) {
    const LockStepGate gate(st);
    for (;;) {
        if (st.stopping.load() || cursor.failed()) return false;
        if (st.quote_thread_ended.load() || st.client_gone.load()) return true;
        if (gate.test() == LockStepGate::State::Open) return true;
        sleep_without_gil(kFeederEndPoll);
    }
}

// Puts the probe that closes the run's commands on Reqqueue; false without
// a Reqqueue.
bool queue_end_probe(BacktestSession& st) {
    if (st.Reqqueue.is_none()) return false;
    Owned done = Owned::steal(PyObject_CallMethodOneArg(st.Reqqueue.ptr(), keys::put, st.end_probe.ptr()));
    return true;
}

// Waits until no quote, fill or command of the run can still add a result
// row; false when the session stops first. A probe not queued yet goes on
// Reqqueue once the client has taken all from its quote channel.
bool wait_for_quiet(BacktestSession& st, bool marker_pushed, bool probe_queued) {
    auto stopped = [&st] { return st.stopping.load(); };
    while (!st.quote_thread_ended.load() && !st.end_marker_handled.load() && !stopped())
        sleep_without_gil(kFeederEndPoll);
    if (stopped()) return false;
    if (!marker_pushed && !st.end_marker_handled.load()) end_without_quote_thread(st);
    if (!probe_queued) {
        while (!st.client_gone.load() && !client_drained(st) && !stopped()) sleep_without_gil(kFeederEndPoll);
        if (stopped()) return false;
        if (!queue_end_probe(st)) return true;
    }
    while (!st.end_probe_reached.load() && !st.command_thread_ended.load() && !stopped())
        sleep_without_gil(kFeederEndPoll);
    return !stopped();
}

// The replay up to the end step; false when the session stopped it first.
bool replay(PyObject* self, BacktestSession& st) {
    const NarrowTimerSlack slack;
    const auto started = std::chrono::steady_clock::now();

    ReplayCursor cursor(self, st);
    if (!wait_until_ready(st)) {
        log_stopped(st);
        return false;
    }
    cursor.install();
    release_in_lock_step(st, cursor);
    bool probe_queued = false;
    if (!st.stopping.load() && !cursor.failed()) {
        st.replay_delivered.store(true);
        const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60;
        print_replay_end(static_cast<long long>(cursor.total()) * cursor.last_step_rows(), minutes);
        // Where the client's take tells when it has come back for more, the
        // end goes in lock step as a quote does: once the client has reacted
        // to the last quote (the hooks still set), the probe that closes the
        // run's commands goes on Reqqueue, then the end marker, so whatever
        // the client sends once it has the marker is answered after the end
        // step, never in the results.
        if (cursor.hooked() && cursor.done() && wait_for_last_reaction(st, cursor) && !cursor.failed())
            probe_queued = queue_end_probe(st);
    }
    cursor.uninstall();
    cursor.raise_failure();
    if (st.stopping.load() || cursor.interrupted()) {
        log_stopped(st);
        return false;
    }
    const bool marker_pushed = st.quote_thread_ended.load();
    if (marker_pushed) {
        end_without_quote_thread(st);
    } else {
        py::dict marker;
        marker[py::handle(keys::backtestfinished)] = py::handle(keys::backtestfinished);
        put_on_quote_queue(st, marker.ptr());
    }
    st.backtest.attr("data_dfs") = py::list();
    if (!wait_for_quiet(st, marker_pushed, probe_queued)) {
        log_stopped(st);
        return false;
    }
    return true;
}

// The end step failed: its error and traceback, in the daily log (printed),
// before the reader of worker reports ends with the run.
void log_end_step_failure(BacktestSession& st, py::error_already_set& failure) {
    std::string report;
    try {
        py::object lines =
            py::module_::import("traceback").attr("format_exception")(failure.type(), failure.value(), failure.trace());
        report = py::str("").attr("join")(lines).cast<std::string>();
    } catch (py::error_already_set&) {
        report = boundary::error_text(failure) + "\n";
    }
    session_log(st, stamps::long_form() + " -回测结束统计出错,回测结果不完整:\n" + report);
}

// The replay, then the end step, after which (finished or failed) the
// session's workers end but for the command thread, which serves on.
PyObject* backtest_quote(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        BacktestSession& st = state_of(self);
        if (!replay(self, st)) Py_RETURN_NONE;
        std::optional<py::error_already_set> interrupt;
        if (!boundary::run([&] { finish_run(st); })) {
            py::error_already_set failure;
            if (failure.matches(PyExc_Exception))
                log_end_step_failure(st, failure);
            else
                interrupt.emplace(std::move(failure));
        }
        end_after_run(self, st);
        if (interrupt) throw *interrupt;
        Py_RETURN_NONE;
    });
}

constexpr methods::Row kReplayFeederRows[] = {
    {"backtest_quote",
     methods::method<backtest_quote>,
     {},
     "replay feeder: replays the engine's quotes in lock step, then ends the run"},
};

}  // namespace

extern const methods::Table replay_feeder_methods{kReplayFeederRows};

}  // namespace fxlink::backtest
