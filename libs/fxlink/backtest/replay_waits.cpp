#include "backtest/replay_waits.h"

#include <pybind11/pybind11.h>
#include <sched.h>

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

#include "foundation/cpython_private.h"
#include "foundation/gil_release.h"
#include "foundation/spare_processor.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The learnt while's bounds.
constexpr double kShortestAim_us = 2.0, kLongestAim_us = 60.0;
// A take back of the GIL that waited longer than this found it held by the
// client.
constexpr auto kHeldGil = microseconds(2);
// After a take back that may have forced the GIL from the client: the while
// the client has to take it back (a wake from its wait for the GIL).
constexpr auto kAfterForced = microseconds(200);
// ... and a take back that waited longer than this found it held by the
// client again (shorter waits can be for the GIL's own lock).
constexpr auto kClientHeld = microseconds(50);
// ... and found free that long since, it has let it go by itself (longer
// while no processor is spare: the client may wait that long for one).
constexpr auto kFreeAfterForced = microseconds(2000), kFreeAfterForcedBusy = microseconds(20000);
// The sleeps between looks at a client that stays away: from the learnt
// while, doubled with each miss after the second, at most this.
constexpr auto kLongestLook = microseconds(1000);
// Whiles longer than this are slept, not spun.
constexpr auto kLongestSpin = microseconds(300);

// Spends `pause` without the GIL: spun, pausing the processor between looks
// at the clock, or yielding it between them while no processor is spare for
// the client (which would otherwise wait for this one's); slept when long.
void spend(Clock::duration pause, bool yield = false) {
    if (pause > kLongestSpin) {
        std::this_thread::sleep_for(pause);
        return;
    }
    const bool spare = !yield && spare::processor_spare();
    const auto until = Clock::now() + pause;
    while (Clock::now() < until) {
        if (spare)
            cpu_relax();
        else
            sched_yield();
    }
}

// The calling thread's context switches so far: voluntary (it slept, for a
// lock say) and involuntary (it was taken off its processor).
struct ThreadSwitches {
    long voluntary = 0, involuntary = 0;
};

ThreadSwitches thread_switches() {
#if defined(__linux__)
    struct rusage usage {};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) return {usage.ru_nvcsw, usage.ru_nivcsw};
#endif
    return {};
}

Clock::duration micros(double us) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(us));
}

}  // namespace

NarrowTimerSlack::NarrowTimerSlack() {
#if defined(__linux__)
    const int old = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (old > 0 && prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0) == 0) old_ = static_cast<unsigned long>(old);
#endif
}

NarrowTimerSlack::~NarrowTimerSlack() {
#if defined(__linux__)
    if (old_ != 0) prctl(PR_SET_TIMERSLACK, old_, 0, 0, 0);
#endif
}

void sleep_without_gil(microseconds pause) {
    gil::without_gil([pause] { std::this_thread::sleep_for(pause); });
}

ClientHandOff::ClientHandOff() {
    const double interval_s = py::module_::import("sys").attr("getswitchinterval")().cast<double>();
    // The interpreter asks the holder to let the GIL go once a waiter has
    // waited a whole interval: a take back shorter than nine tenths of it
    // was not forced.
    forced_wait_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(0.9 * interval_s));
}

void ClientHandOff::give_turn(Clock::duration pause) {
    const bool main_thread = cpython::is_main_thread();
    const auto let_go = Clock::now();
    PyThreadState* saved = PyEval_SaveThread();
    spend(pause);
    const auto asked = Clock::now();
    gil::restore(saved, main_thread);
    const auto taken = Clock::now();
    blocked_ = taken - asked > kHeldGil;
    // Only a thread that held the GIL a whole interval is made to let it
    // go: the client, given the GIL at let_go, cannot have been before.
    if (taken - let_go >= forced_wait_) wait_out_client(main_thread);
}

void ClientHandOff::wait_out_client(bool main_thread) {
    Clock::duration free_for{0};  // the GIL found free at each take back since the last forced one
    for (;;) {
        const auto let_go = Clock::now();
        PyThreadState* saved = PyEval_SaveThread();
        spend(kAfterForced, true);
        const ThreadSwitches before = thread_switches();
        const auto asked = Clock::now();
        gil::restore(saved, main_thread);
        const auto taken = Clock::now();
        const ThreadSwitches after = thread_switches();
        if (taken - let_go >= forced_wait_) {
            free_for = Clock::duration{0};  // may have been forced again
        } else if (after.involuntary != before.involuntary) {
            // This thread was off its processor: the wait tells nothing.
        } else if (taken - asked > kClientHeld && after.voluntary != before.voluntary) {
            return;  // the client took the GIL back and let it go by itself
        } else if (taken - asked <= kHeldGil) {
            // Found free: the client was done by then, or has not been on a
            // processor since (a loaded machine): it is given a while to.
            free_for += kAfterForced;
            if (free_for >= (spare::processor_spare() ? kFreeAfterForced : kFreeAfterForcedBusy)) return;
        }
    }
}

void ClientHandOff::taken_since(Clock::time_point asked) {
    if (Clock::now() - asked >= forced_wait_) wait_out_client(cpython::is_main_thread());
}

void ClientHandOff::after_delivery() { give_turn(micros(aim_us_)); }

void ClientHandOff::after_miss() {
    // A client slow to wake is due soon: the same while once more; one that
    // stays away is looked at after longer and longer sleeps.
    auto length = micros(aim_us_);
    for (int n = 2; n < misses_ && length < kLongestLook; ++n) length *= 2;
    give_turn(std::min<Clock::duration>(length, kLongestLook));
}

void ClientHandOff::found(bool done) {
    if (done) {
        // Taken back from a client at work: longer next time; found free:
        // shorter.
        if (misses_ == 0) aim_us_ = std::clamp(aim_us_ + (blocked_ ? 2.0 : -1.0), kShortestAim_us, kLongestAim_us);
        misses_ = 0;
        return;
    }
    // The client had not taken the GIL yet: wait longer for it.
    if (misses_ == 0) aim_us_ = std::clamp(aim_us_ + 4.0, kShortestAim_us, kLongestAim_us);
    ++misses_;
}

}  // namespace fxlink::backtest
