#include "foundation/held_lock.h"

#include "records/keys.h"

namespace py = pybind11;

namespace fxlink::locks {

// Interned method names: the lock is taken several times for every quote.
HeldLock::HeldLock(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), keys::acquire);
    if (r == nullptr) throw py::error_already_set();
    Py_DECREF(r);
}

HeldLock::~HeldLock() {
    // A destructor must not throw; release() of a held RLock cannot fail.
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), keys::release);
    if (r == nullptr)
        PyErr_WriteUnraisable(lock_.ptr());
    else
        Py_DECREF(r);
}

}  // namespace fxlink::locks
