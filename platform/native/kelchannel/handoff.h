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
// and otherwise sleep at once. All of this is the channel's own working:
// nothing outside the channel reads it.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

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

// Counts the GIL releases of threads that go to wait on a channel. Bumped
// right after the GIL is released.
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

// Spins until `releases` moves past `seen` or `limit` has passed.
inline void spin_for_release(const GilReleases& releases, std::uint64_t seen, SpinClock::time_point limit) {
    spin_until([&] { return releases.load(std::memory_order_acquire) != seen; }, limit);
}

}  // namespace fxlink::kelchannel
