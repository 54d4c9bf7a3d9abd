// Holding a session's re-entrant Python lock (data_lock) for a scope.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/owned.h"

namespace fxlink::locks {

// Acquires `lock` (a threading.RLock, which releases the GIL while it waits)
// and releases it at the end of the scope. Never construct one while holding
// a C++ mutex. It owns a reference to the lock only once it holds it, so a
// thread that the interpreter cuts off while it waits for the lock (at exit)
// frees nothing without the GIL.
class HeldLock {
public:
    explicit HeldLock(pybind11::handle lock);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    PyObject* lock_;       // the lock (borrowed from the caller)
    Owned held_;           // a reference of its own once acquired (not when nested)
    bool nested_ = false;  // within a HeldLock of the same lock on this thread
};

// Whether this thread holds a lock through a HeldLock.
bool holds_any();

}  // namespace fxlink::locks
