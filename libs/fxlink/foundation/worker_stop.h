// The end of a session's workers: the joins of a stop, and the exit hook that
// stops a live session before the interpreter begins to finalise (atexit
// runs first), so no worker of it is left to wake during finalisation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/method_table.h"

namespace fxlink::workers {

// How long a session's stop waits for its workers to end, in all (seconds).
inline constexpr double kStopSeconds = 1.0;

// A worker and the channel of the session's own that it reads, which gets
// its StopSentinel at the session's stop.
struct ChannelReader {
    const pybind11::object& thread;  // a WorkThread; empty when never made
    const pybind11::object& input;
};

// True when `thread` (a WorkThread, or empty) is running. Raises nothing.
bool running(const pybind11::object& thread);

// Puts the StopSentinel on the input of each reader that is running. Raises
// nothing.
void post_stop_sentinels(const std::vector<ChannelReader>& readers);

// Joins `threads` within `seconds` in all (join_within), then drops what is
// left in the input of each reader that has ended (drop_left_items). Raises
// nothing.
void join_and_drop(const std::vector<ChannelReader>& readers, const std::vector<pybind11::object>& threads,
                   double seconds);

// How long a stop waits for the snapshot writer beyond kStopSeconds: given
// its StopSentinel, it makes the writes its waiting triggers asked for, once.
inline constexpr double kSnapshotWriterSeconds = 10.0;

// How long a session's end waits for its log entries still unwritten (a
// stalled disk does not hold up Release for good).
inline constexpr double kLogFlushSeconds = 10.0;

// After a stop's joins: a snapshot writer still running (busy with its last
// writes) is waited for up to kSnapshotWriterSeconds more; one still running
// then is left to end by itself (its writes replace files whole, so each file
// is as its last finished write left it) and `log` gets one line saying so.
// Raises nothing.
void finish_snapshot_writer(const pybind11::object& writer, const std::function<void(const std::string&)>& log);

// Joins the threads (WorkThreads; empty objects are skipped) within `seconds`
// in all; the calling thread is never waited for. A thread still running
// then is left to end by itself. Raises nothing.
void join_within(const std::vector<pybind11::object>& threads, double seconds);

// Empties `channel`, a channel of the session's own, once its reader (a
// WorkThread, or empty for none) has ended: nobody takes those items any
// more, and since a channel is opaque to the garbage collector, an item that
// refers back to the session (a bound method of its API object) would keep
// the released session alive. Raises nothing.
void drop_left_items(const pybind11::object& reader, const pybind11::object& channel);

// Registers the function of `hook` (a row without parameters) bound to
// `self` with atexit, and withdraws that registration. Raise
// pybind11::error_already_set.
void register_exit_hook(PyObject* self, const methods::Row& hook);
void withdraw_exit_hook(PyObject* self, const methods::Row& hook);

// A session's end: `release` (the API's release) first, its failure kept;
// then `stop` (the end of the workers, which raises nothing); then the exit
// hook `hook` of `self` is withdrawn. The release's failure is raised last.
void end_after_release(PyObject* self, const methods::Row& hook, const std::function<void()>& release,
                       const std::function<void()>& stop);

}  // namespace fxlink::workers
