/*
 * Answers from a cached verdict that is renewed from the system's load figures about every 2 ms,
 * so a spinning thread can ask often at little cost. All threads share two atomics, the tick of
 * the next look and the last answer, and whoever moves the tick forward does the look.
 */
#include "foundation/spare_processor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#if defined(__linux__)
#include <sched.h>
#endif

namespace fxlink::spare {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLookEvery = std::chrono::milliseconds(2);

// The processors this process may run on; 0 when unknown.
long usable_processors() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
    return 0;  // unknown
}

// The machine's runnable threads (the fourth field of /proc/loadavg,
// "runnable/all"), or -1 when it cannot be read.
long runnable_threads() {
#if defined(__linux__)
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (file == nullptr) return -1;
    double one, five, fifteen;
    long runnable = -1, all = 0;
    const int read = std::fscanf(file, "%lf %lf %lf %ld/%ld", &one, &five, &fifteen, &runnable, &all);
    std::fclose(file);
    return read == 5 ? runnable : -1;
#else
    return -1;
#endif
}

std::atomic<std::int64_t> next_look{0};  // Clock ticks
std::atomic<bool> spare_now{true};

}  // namespace

bool processor_spare() {
    static const long processors = usable_processors();
    if (processors == 1) return false;
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t next = next_look.load(std::memory_order_relaxed);
    if (now < next) return spare_now.load(std::memory_order_relaxed);
    const std::int64_t later = now + std::chrono::duration_cast<Clock::duration>(kLookEvery).count();
    // Of several callers past the deadline one wins the exchange and reads the file; the losers
    // return the previous answer without waiting.
    if (!next_look.compare_exchange_strong(next, later, std::memory_order_relaxed))
        return spare_now.load(std::memory_order_relaxed);
    const long runnable = runnable_threads();
    // Unknown counts lean towards true. The calling thread is itself among the runnable ones: with
    // 4 processors, 3 runnable threads give true and 4 give false.
    const bool spare = runnable < 0 || processors <= 0 || runnable < processors;
    spare_now.store(spare, std::memory_order_relaxed);
    return spare;
}

}  // namespace fxlink::spare
