#include "foundation/login_wait.h"

#include <chrono>

#include "foundation/gil_release.h"

namespace fxlink::login {

bool LoginWait::wait(const std::atomic<bool>& logged_in, const std::atomic<bool>& ended) {
    while (!logged_in.load()) {
        if (ended.load()) return false;
        gil::without_gil([&] {
            std::unique_lock<std::mutex> lock(mutex_);
            woken_.wait_for(lock, std::chrono::seconds(1), [&ended] { return ended.load(); });
        });
    }
    return true;
}

void LoginWait::wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    woken_.notify_all();
}

}  // namespace fxlink::login
