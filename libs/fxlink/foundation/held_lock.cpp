#include "foundation/held_lock.h"

namespace py = pybind11;

namespace fxlink::locks {

HeldLock::HeldLock(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) { lock_.attr("acquire")(); }

HeldLock::~HeldLock() {
    // A destructor must not throw; release() of a held RLock cannot fail.
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r == nullptr)
        PyErr_WriteUnraisable(lock_.ptr());
    else
        Py_DECREF(r);
}

}  // namespace fxlink::locks
