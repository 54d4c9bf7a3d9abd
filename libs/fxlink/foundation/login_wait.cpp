/*
 * Waits for a login in one-second slices that only the end of the session cuts short.
 */
#include "foundation/login_wait.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>

namespace fxlink::login {

bool LoginWait::wait(const std::atomic<bool>& logged_in, const std::atomic<bool>& ended) {
    while (!logged_in.load()) {
        if (ended.load()) return false;
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> lock(mutex_);
            woken_.wait_for(lock, std::chrono::seconds(1), [&ended] { return ended.load(); });
        }
        Py_END_ALLOW_THREADS
    }
    return true;
}

// Passing through the mutex makes a waiter that has just read `ended` as false block before the
// notification, so it cannot miss it.
void LoginWait::wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    woken_.notify_all();
}

}  // namespace fxlink::login
