// Whether some thread holds the GIL, seen from a thread that has let it go.
// A thread that hands work to another in lock step through the GIL (the
// backtest's feeder and a client reading channels of the contract alone)
// learns from it when the other has taken the GIL and when it has let it go
// again, instead of guessing how long that takes.
//
// CPython before 3.12 keeps the thread state of the GIL's holder in one
// runtime-wide slot, null while the GIL is free, and the private
// _PyThreadState_UncheckedGet reads that slot from any thread. From 3.12 on
// it answers the calling thread's own state instead; then, and wherever the
// answer is the caller's own state, the holder is unknown and callers keep
// to timed waits.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::gil {

enum class Holder {
    Nobody,   // the GIL is free (or being taken or let go this instant)
    Someone,  // another thread holds it
    Unknown,  // this interpreter does not tell
};

// Call without the GIL; `mine` is the caller's own thread state (what
// PyEval_SaveThread returned). Reads one word: cheap enough to spin on.
Holder holder(const PyThreadState* mine);

}  // namespace fxlink::gil
