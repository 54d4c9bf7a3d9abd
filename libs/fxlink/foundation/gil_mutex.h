// A mutex taken by threads that hold the GIL: when it is busy, the GIL is
// released while the thread waits, so a holder that needs the GIL (to run
// Python code inside its critical section) can always finish.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <mutex>

#include "foundation/gil_release.h"

namespace fxlink::gil {

class GilMutex {
public:
    // Call with the GIL held.
    void lock() {
        if (mutex_.try_lock()) return;
        without_gil([this] { mutex_.lock(); });
    }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

}  // namespace fxlink::gil
