/*
 * Takes the GIL back after a wait and spaces out the yields of long work done without it.
 */
#include "foundation/gil_release.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>

namespace fxlink::gil {

void restore(PyThreadState* saved, bool main_thread) {
    if (!main_thread && cpython::is_finalizing()) {
        // pause() returns after a handled signal, hence the loop.
        for (;;) pause();
    }
    PyEval_RestoreThread(saved);
}

void let_others_run() { sched_yield(); }

namespace {

constexpr std::int64_t kPacerInterval_ns = 100'000;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Pacer::Pacer() : last_ns_(now_ns()) {}

void Pacer::step() {
    const std::int64_t now = now_ns();
    if (now - last_ns_ < kPacerInterval_ns) return;
    let_others_run();
    // Read afresh, so time spent yielding does not count towards the next interval.
    last_ns_ = now_ns();
}

}  // namespace fxlink::gil
