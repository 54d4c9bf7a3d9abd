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

#include <cstdint>

#include "foundation/cpython_private.h"

namespace fxlink::gil {

// Takes the GIL back after PyEval_SaveThread, or, for a thread other than the
// main one (which runs the finalisation), parks it for good when the
// interpreter is finalising.
void restore(PyThreadState* saved, bool main_thread);

// Lets a thread that waits for this processor run before this one goes on
// (a yield: at once when none waits). The kernel may queue a thread it wakes
// (one that this thread's release of the GIL woke, say) on this thread's
// processor rather than on an idle one, and that thread then waits until
// this one blocks or its time slice ends, milliseconds later.
void let_others_run();

// For long work without the GIL: step() between small pieces of it lets
// others run (let_others_run) once a tenth of a millisecond has passed since
// the last time.
class Pacer {
public:
    Pacer();
    void step();

private:
    std::int64_t last_ns_;
};

// Runs wait() with the GIL released (call with the GIL held). An exception of
// wait() passes on once the GIL is back.
template <class Wait>
void without_gil(Wait&& wait) {
    const bool main_thread = cpython::is_main_thread();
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
