#include "foundation/held_lock.h"

#include <algorithm>
#include <vector>

#include "records/keys/session.h"

namespace py = pybind11;

namespace fxlink::locks {
namespace {

// The locks this thread holds through a HeldLock, innermost last. The locks
// are re-entrant, so a HeldLock of a lock this thread already holds through
// an enclosing one has nothing to acquire: it is held until the enclosing
// one ends, which is after this one ends.
thread_local std::vector<PyObject*> held_here;

}  // namespace

bool holds_any() { return !held_here.empty(); }

// Interned method names: the lock is taken several times for every quote.
HeldLock::HeldLock(py::handle lock) : lock_(lock.ptr()) {
    if (std::find(held_here.begin(), held_here.end(), lock_) != held_here.end()) {
        nested_ = true;
        return;
    }
    if (!py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(lock_, keys::acquire)))
        throw py::error_already_set();
    held_ = Owned::borrow(lock_);
    held_here.push_back(lock_);
}

HeldLock::~HeldLock() {
    if (nested_) return;
    auto it = std::find(held_here.rbegin(), held_here.rend(), lock_);
    if (it != held_here.rend()) held_here.erase(std::next(it).base());
    // The scope may end on a Python error (a failed deep copy, say): it is
    // set aside while the lock is released, so the release runs cleanly and
    // the error goes on to the caller as it was raised.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // A destructor must not throw; release() of a held RLock cannot fail.
    if (!py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(lock_, keys::release)))
        PyErr_WriteUnraisable(lock_);
    held_.reset();
    PyErr_Restore(type, value, traceback);
}

}  // namespace fxlink::locks
