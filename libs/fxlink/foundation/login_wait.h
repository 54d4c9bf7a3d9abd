// The wait of a session's workers that may only work while the session is
// logged in: the logged-in flag is tested once a second, and the wait ends at
// once when the session ends, since its login never comes back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace fxlink::login {

class LoginWait {
public:
    // True once `logged_in` is true, tested at once and then once a second
    // with the GIL released (call with the GIL held). False as soon as
    // `ended` is true: tested with each test of the flag, and at once when
    // wake() is called after `ended` was set.
    bool wait(const std::atomic<bool>& logged_in, const std::atomic<bool>& ended);

    // Ends every wait under way that can end (its `ended` flag is true).
    void wake();

private:
    std::mutex mutex_;
    std::condition_variable woken_;
};

}  // namespace fxlink::login
