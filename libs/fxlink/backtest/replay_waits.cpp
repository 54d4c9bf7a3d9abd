#include "backtest/replay_waits.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "foundation/cpython_private.h"
#include "foundation/gil_release.h"

namespace fxlink::backtest {
namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The learnt pause's bounds, and the longest pause for a client that
// stays away.
constexpr double kShortestAim_us = 2.0, kLongestAim_us = 60.0;
constexpr auto kLongestClientPause = std::chrono::microseconds(1000);
// A GIL taken back later than this after asking was held by the client.
constexpr auto kHeldGil = std::chrono::microseconds(2);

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

void sleep_without_gil(std::chrono::microseconds pause) {
    gil::without_gil([pause] { std::this_thread::sleep_for(pause); });
}

void ClientPause::pause() {
    using Clock = std::chrono::steady_clock;
    const bool main_thread = cpython::is_main_thread();
    PyThreadState* saved = PyEval_SaveThread();
    if (misses_ == 0) {
        // The client is due within microseconds: a spin ends on time, where a
        // sleep would oversleep by about as long again.
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double, std::micro>(aim_us_));
        while (Clock::now() < until) cpu_relax();
    } else {
        auto length = std::chrono::microseconds(static_cast<long>(aim_us_));
        for (int n = 1; n < misses_ && length < kLongestClientPause; ++n) length *= 2;
        std::this_thread::sleep_for(std::min(length, kLongestClientPause));
    }
    const auto asked = Clock::now();
    gil::restore(saved, main_thread);
    blocked_ = Clock::now() - asked > kHeldGil;
}

void ClientPause::found(bool done) {
    if (done) {
        // Taken back from a client at work: later next time; found free: sooner.
        if (misses_ == 0) aim_us_ = std::clamp(aim_us_ + (blocked_ ? 2.0 : -1.0), kShortestAim_us, kLongestAim_us);
        misses_ = 0;
        return;
    }
    // The client had not taken the GIL yet: wait longer for it.
    if (misses_ == 0) aim_us_ = std::clamp(aim_us_ + 4.0, kShortestAim_us, kLongestAim_us);
    ++misses_;
}

}  // namespace fxlink::backtest
