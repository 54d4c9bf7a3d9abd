// Short waits without a sleep, for threads that hand items to each other in
// lock step: a waiter that has released the GIL spins a few microseconds on
// an atomic before it sleeps, so the thread that makes it ready need not wake
// it through the kernel. Once ready, it spins a little longer until some
// waiter has released the GIL (the count of GilReleases moves), so that its
// own GIL request finds the GIL free instead of sleeping on it. Both spins are
// bounded; a thread that waits longer sleeps as before and costs nothing idle.
//
// A spin only pays while a processor is idle: the peer it waits for must run
// somewhere else. When every processor is busy (a sweep of runs at once, a
// loaded machine) a spinning waiter takes the processor its peer needs, so
// waiters spin only while the machine has a processor to spare (SpinPolicy)
// and otherwise sleep at once. Pollers of counts that would spin sleep on the
// process's ChangeSignal instead, which takes of items and takers' demand
// (and the session's own counts) raise.
#pragma once

#include <sched.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

namespace fxlink::kelchannel {

using SpinClock = std::chrono::steady_clock;

// How long a waiter spins for its item, and then for the GIL.
inline constexpr auto kSpinForItem = std::chrono::microseconds(100);
inline constexpr auto kSpinForGil = std::chrono::microseconds(20);

// Rounds of a spin that only pause (about a microsecond or two) before the
// spin reads the clock, and how long it pauses before it yields instead.
inline constexpr unsigned kPauseRounds = 64;
inline constexpr auto kPauseFor = std::chrono::microseconds(20);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Counts the GIL releases of threads that go to wait on a channel (or on a
// channel's count). Bumped right after the GIL is released.
using GilReleases = std::atomic<std::uint64_t>;

// A channel's note of the GilReleases count at its last change. A waiter
// that finds its item waits for a release past the mark, not past the count
// it reads itself: the thread that made the change may have released the GIL
// (and bumped the count) before the waiter looks.
using ChangeMark = std::atomic<std::uint64_t>;

// Spins until ready() holds or `limit` has passed; true when ready. ready()
// reads atomics only (called without the GIL). After kPauseFor the spin
// yields the processor between its looks, so that on a busy machine it does
// not keep the thread it waits for from running; a yield costs a system call
// and can lose the processor for a while, which the lock step's answers,
// due within microseconds, would wait for.
template <class Ready>
bool spin_until(Ready&& ready, SpinClock::time_point limit) {
    SpinClock::time_point pause_until{};
    for (unsigned n = 0;; ++n) {
        if (ready()) return true;
        if (n < kPauseRounds) {
            cpu_relax();
            continue;
        }
        const auto now = SpinClock::now();
        if (now >= limit) return false;
        if (n == kPauseRounds) pause_until = now + kPauseFor;
        if (now < pause_until) {
            cpu_relax();
        } else {
            sched_yield();
        }
    }
}

// Whether waiters spin: kSpinAuto while the machine has a spare processor,
// kSpinNever or kSpinAlways as set for the process (FXLINK_SPIN=0 or 1).
enum SpinMode : int { kSpinNever = 0, kSpinAlways = 1, kSpinAuto = 2 };

// How long a look at the machine's runnable threads is trusted.
inline constexpr auto kSpareLookFor = std::chrono::milliseconds(2);

struct SpinPolicy {
    int mode = kSpinAuto;
    long cores = 1;                          // processors this process may run on
    std::atomic<std::int64_t> next_look{0};  // SpinClock ticks: when to look again
    std::atomic<bool> spare{false};          // a processor was idle at the last look
};

// Process-wide note that a count a poller may wait on has changed: the
// epoch moves and sleeping watchers are woken. `armed` is set by a watcher
// before it sleeps and cleared by the one signal that wakes it, so that a
// burst of changes costs one wake-up, and none while nobody sleeps.
struct ChangeSignal {
    std::atomic<std::uint32_t> epoch{0};
    std::atomic<bool> armed{false};
};

// Called after the change (made with atomics): wakes the watchers, if any.
inline void signal_change(ChangeSignal& signal) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!signal.armed.load(std::memory_order_seq_cst)) return;
    signal.epoch.fetch_add(1, std::memory_order_seq_cst);
    if (!signal.armed.exchange(false, std::memory_order_seq_cst)) return;
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&signal.epoch), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
#endif
}

// Sleeps until ready() holds, woken by signal_change; ready() is looked at
// again at least every `recheck` in case a change was made without a signal.
// Called without the GIL; ready() reads atomics only.
template <class Ready>
void wait_for_change(ChangeSignal& signal, Ready&& ready, std::chrono::microseconds recheck) {
    for (;;) {
        signal.armed.store(true, std::memory_order_seq_cst);
        const std::uint32_t seen = signal.epoch.load(std::memory_order_seq_cst);
        if (ready()) return;
#if defined(__linux__)
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(recheck).count();
        timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&signal.epoch), FUTEX_WAIT_PRIVATE, seen, &pause, nullptr,
                0);
#else
        (void)seen;
        std::this_thread::sleep_for(recheck);
#endif
    }
}

// A channel's count of pollers that sleep on the ChangeSignal for it: its
// takes and demand notes raise the signal only while one does.
using Watchers = std::atomic<int>;

// Spins until `releases` moves past `seen` or `limit` has passed.
inline void spin_for_release(const GilReleases& releases, std::uint64_t seen, SpinClock::time_point limit) {
    spin_until([&] { return releases.load(std::memory_order_acquire) != seen; }, limit);
}

// The count of takers of urgent channels (the quotes') that have their item
// and are taking the GIL back. A waiter of any other channel that wakes
// meanwhile lets them go first, for a while at most: a thread that is
// already running (one in lock step with a peer, whose item came within its
// spin) would otherwise take the GIL before the woken taker, whose kernel
// wake-up takes longer, and under a flow of orders a quote met one such
// hand-off after another at each of its hops.
using UrgentTakers = std::atomic<int>;

// How long a waiter lets urgent takers go first, at most.
inline constexpr auto kYieldToUrgentFor = std::chrono::microseconds(300);

inline void yield_to_urgent(const UrgentTakers& urgent) {
    if (urgent.load(std::memory_order_acquire) == 0) return;
    spin_until([&] { return urgent.load(std::memory_order_acquire) == 0; }, SpinClock::now() + kYieldToUrgentFor);
}

}  // namespace fxlink::kelchannel
