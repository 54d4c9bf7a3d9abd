#include "backtest/replay_waits.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "foundation/gil_release.h"

namespace fxlink::backtest {
namespace {

// The first pause for a client, and the longest.
constexpr auto kFirstClientPause = std::chrono::microseconds(8);
constexpr auto kLongestClientPause = std::chrono::microseconds(1000);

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
    const auto length = next_.count() == 0 ? kFirstClientPause : next_;
    next_ = std::min(length * 2, kLongestClientPause);
    sleep_without_gil(length);
}

void ClientPause::reset() { next_ = std::chrono::microseconds(0); }

}  // namespace fxlink::backtest
