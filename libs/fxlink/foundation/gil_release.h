// Waits with the GIL released. Once the interpreter has begun finalising, a
// thread that wakes from such a wait is not given the GIL back: CPython would
// end it by unwinding its stack, which runs the destructors of the Python
// references its C++ frames hold without the GIL, beside the final
// collection. Such a thread stays parked instead until the process exits.
// (Every live session stops and joins its workers before finalisation; this
// covers a wait that outlives that.)
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::gil {

// Takes the GIL back after PyEval_SaveThread, or, for a thread other than the
// main one (which runs the finalisation), parks it for good when the
// interpreter is finalising.
void restore(PyThreadState* saved, bool main_thread);

// Runs wait() with the GIL released (call with the GIL held). An exception of
// wait() passes on once the GIL is back.
template <class Wait>
void without_gil(Wait&& wait) {
    const bool main_thread = _PyOS_IsMainThread();
    PyThreadState* saved = PyEval_SaveThread();
    try {
        wait();
    } catch (...) {
        restore(saved, main_thread);
        throw;
    }
    restore(saved, main_thread);
}

}  // namespace fxlink::gil
