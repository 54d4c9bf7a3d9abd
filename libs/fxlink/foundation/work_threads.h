// The WorkThread that runs one of a session's own methods: every worker of
// the sessions is made this way.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::workers {

// A WorkThread running self.<body>() with no arguments. It reports an uncaught
// error on `exception_queue` (an empty handle: no channel is passed) and its
// name starts with `prefix` (nullptr: the WorkThread's own name). Not started.
// Raises pybind11::error_already_set.
pybind11::object work_thread(PyObject* self, const char* body, pybind11::handle exception_queue, const char* prefix);

// As work_thread, for a session that is to be freed by its reference count
// once its workers have ended: the thread's target holds `self` only until
// it runs, and the body's call holds it while it runs, so that an ended
// worker no longer refers back to the session (which holds the worker). The
// target's __name__ is the body's.
pybind11::object releasing_work_thread(PyObject* self, const char* body, pybind11::handle exception_queue,
                                       const char* prefix);

// A WorkThread calling `target()` with no arguments, reporting as work_thread
// does: for a body of its own kind. Not started. Raises
// pybind11::error_already_set.
pybind11::object work_thread_for(pybind11::object target, pybind11::handle exception_queue, const char* prefix);

// Keeps `thread` in `slot`, appends it to the session's `threads` and starts
// it; the slot is set first, so the running worker finds itself there.
// Raises pybind11::error_already_set.
void start_listed(pybind11::object& slot, pybind11::object thread, pybind11::list& threads);

}  // namespace fxlink::workers
