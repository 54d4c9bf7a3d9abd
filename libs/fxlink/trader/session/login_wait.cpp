/*
 * Blocks a worker until login or shutdown; login is tested first, so it wins when both flags are
 * set.
 */
#include "trader/session/login_wait.h"

#include <Python.h>

#include <chrono>
#include <thread>

namespace fxlink::trader {

bool wait_for_login(TraderSession& st) {
    while (!st.is_login.load()) {
        if (st.shut_down.load()) return false;
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::seconds(1));
        Py_END_ALLOW_THREADS
    }
    return true;
}

}  // namespace fxlink::trader
