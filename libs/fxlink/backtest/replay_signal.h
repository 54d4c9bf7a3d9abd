// How the replay feeder sleeps until its lock step may have opened: the
// module's own threads tell it of their changes natively (no channel, no
// poll). A change of the quote thread or the command thread (a quote
// finished, a command answered, a thread ended) wakes it only while it waits
// for them (wait with `module` true); the end of the replay, the session's
// stop and a client that came back for a quote the feeder must release wake
// it whenever it waits. A change that wakes nobody costs two atomic reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace fxlink::backtest {

class ReplaySignal {
public:
    // After a change the feeder always waits for.
    void notify() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (waiting_.load(std::memory_order_seq_cst) == 0) return;
        wake();
    }
    // After a change of the module's own threads.
    void notify_module() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!module_.load(std::memory_order_seq_cst) || waiting_.load(std::memory_order_seq_cst) == 0) return;
        wake();
    }

    // Sleeps until ready() holds; ready() reads atomics only. With `module`,
    // the module's threads' changes wake it too. Call without the GIL.
    template <class Ready>
    void wait(Ready&& ready, bool module) {
        module_.store(module, std::memory_order_seq_cst);
        std::unique_lock<std::mutex> hold(mutex_);
        waiting_.fetch_add(1, std::memory_order_seq_cst);
        while (!ready()) changed_.wait(hold);
        waiting_.fetch_sub(1, std::memory_order_seq_cst);
        module_.store(false, std::memory_order_relaxed);
    }

private:
    void wake() {
        { std::lock_guard<std::mutex> hold(mutex_); }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> waiting_{0};
    std::atomic<bool> module_{false};
};

}  // namespace fxlink::backtest
