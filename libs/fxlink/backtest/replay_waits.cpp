#include "backtest/replay_waits.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "foundation/cpython_private.h"
#include "foundation/gil_release.h"
#include "foundation/spare_processor.h"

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

// How long a client woken by a delivery may take to take the GIL before the
// feeder looks at the lock step anyway (its wake, microseconds on an idle
// processor, can take a time slice on a busy one).
constexpr auto kTakeWait = microseconds(200);
// The spin while the client holds the GIL: this many times its usual hold,
// within these bounds; then the feeder waits for the GIL itself.
constexpr double kHoldSpinFactor = 2.5, kShortestHoldSpin_us = 20.0, kLongestHoldSpin_us = 250.0;
// A spin yields the processor between its looks once it has spun this long.
constexpr auto kYieldAfter = microseconds(20);
// Looks this far apart: this thread was off its processor meanwhile (the
// client, on the same processor, may have come and gone).
constexpr auto kOffProcessor = microseconds(10);
// The longest sleep between looks for a client that stays away.
constexpr auto kLongestLook = microseconds(1000);
// The learnt pause's bounds (no watch).
constexpr double kShortestAim_us = 2.0, kLongestAim_us = 60.0;
// A GIL taken back later than this after asking was held by the client.
constexpr auto kHeldGil = microseconds(2);

enum class Spun { Ready, Limit, Gap };

// Spins until ready() holds (it reads one word) or `limit` passes, or, with
// `gaps`, until two looks (the first counted from `since`) are kOffProcessor
// apart. Between looks it pauses the processor, or yields it once it has
// spun kYieldAfter or while no processor is spare for the client.
template <class Ready>
Spun spin_until(Ready&& ready, Clock::time_point since, Clock::time_point limit, bool gaps) {
    const bool spare = spare::processor_spare();
    auto last = since;
    for (;;) {
        if (ready()) return Spun::Ready;
        const auto now = Clock::now();
        if (now >= limit) return Spun::Limit;
        if (gaps && now - last > kOffProcessor) return Spun::Gap;
        last = now;
        if (!spare || now - since > kYieldAfter)
            sched_yield();
        else
            cpu_relax();
    }
}

// The sleep before the next look at a client that has been found not done
// `misses` times: 20 us, doubled with each miss after the second, at most
// kLongestLook.
microseconds look_again_after(int misses) {
    auto length = microseconds(20);
    for (int n = 2; n < misses && length < kLongestLook; ++n) length *= 2;
    return std::min(length, kLongestLook);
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

bool ClientHandOff::watching(PyThreadState* mine) {
    if (watch_ && gil::holder(mine) == gil::Holder::Unknown) watch_ = false;  // for good
    return watch_;
}

void ClientHandOff::watch_hold(PyThreadState* mine) {
    const double spin_us = std::clamp(kHoldSpinFactor * hold_us_, kShortestHoldSpin_us, kLongestHoldSpin_us);
    const auto taken = Clock::now();
    const auto limit =
        taken + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(spin_us));
    spin_until([&] { return gil::holder(mine) != gil::Holder::Someone; }, taken, limit, false);
    // A hold longer than the spin counts as the spin: the next spins grow.
    const double held_us = std::chrono::duration<double, std::micro>(Clock::now() - taken).count();
    hold_us_ = 0.8 * hold_us_ + 0.2 * held_us;
}

void ClientHandOff::watch_client_turn(PyThreadState* mine, Clock::time_point since) {
    const Spun taken =
        spin_until([&] { return gil::holder(mine) != gil::Holder::Nobody; }, since, since + kTakeWait, true);
    // Taken, or this thread was off its processor meanwhile and the client
    // (on the same processor) may hold it now: its hold is waited out.
    if (taken != Spun::Limit && gil::holder(mine) == gil::Holder::Someone) watch_hold(mine);
    // Otherwise the client has not come, or came and went while this thread
    // was off its processor: the test tells.
}

void ClientHandOff::learnt_pause() {
    if (misses_ == 0) {
        // The client is due within microseconds: a spin ends on time, where a
        // sleep would oversleep by about as long again.
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double, std::micro>(aim_us_));
        while (Clock::now() < until) cpu_relax();
    } else {
        auto length = microseconds(static_cast<long>(aim_us_));
        for (int n = 1; n < misses_ && length < kLongestLook; ++n) length *= 2;
        std::this_thread::sleep_for(std::min(length, kLongestLook));
    }
}

void ClientHandOff::after_delivery() {
    const bool main_thread = cpython::is_main_thread();
    const auto since = Clock::now();
    PyThreadState* mine = PyEval_SaveThread();
    if (watching(mine)) {
        watch_client_turn(mine, since);
        gil::restore(mine, main_thread);  // waits for the client to let the GIL go, if it still holds it
        return;
    }
    learnt_pause();
    const auto asked = Clock::now();
    gil::restore(mine, main_thread);
    blocked_ = Clock::now() - asked > kHeldGil;
}

void ClientHandOff::after_miss() {
    const bool main_thread = cpython::is_main_thread();
    const auto since = Clock::now();
    PyThreadState* mine = PyEval_SaveThread();
    if (watching(mine)) {
        if (misses_ <= 1) {
            watch_client_turn(mine, since);  // a client slow to wake, due soon
        } else {
            std::this_thread::sleep_for(look_again_after(misses_));
            if (gil::holder(mine) == gil::Holder::Someone) watch_hold(mine);
        }
        gil::restore(mine, main_thread);
        return;
    }
    learnt_pause();
    const auto asked = Clock::now();
    gil::restore(mine, main_thread);
    blocked_ = Clock::now() - asked > kHeldGil;
}

void ClientHandOff::found(bool done) {
    if (done) {
        // The learnt pause: taken back from a client at work, longer next
        // time; found free, shorter.
        if (misses_ == 0) aim_us_ = std::clamp(aim_us_ + (blocked_ ? 2.0 : -1.0), kShortestAim_us, kLongestAim_us);
        misses_ = 0;
        return;
    }
    // The client had not taken the GIL yet: wait longer for it.
    if (misses_ == 0) aim_us_ = std::clamp(aim_us_ + 4.0, kShortestAim_us, kLongestAim_us);
    ++misses_;
}

}  // namespace fxlink::backtest
