/*
 * Guards a flag with a mutex and condition variable, so waiting threads sleep until the turn is
 * given back.
 */
#include "foundation/work_turn.h"

#include "foundation/gil_release.h"

namespace fxlink::turns {

bool WorkTurn::try_take() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (taken_) return false;
    taken_ = true;
    return true;
}

void WorkTurn::take() {
    if (try_take()) return;
    gil::without_gil([&] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The flag is tested again after waking, since another try_take may have come first.
        given_.wait(lock, [&] { return !taken_; });
        taken_ = true;
    });
}

void WorkTurn::give() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        taken_ = false;
    }
    given_.notify_one();
}

}  // namespace fxlink::turns
