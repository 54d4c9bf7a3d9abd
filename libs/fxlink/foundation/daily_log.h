// The daily text log: {directory}/{YYYY-MM-DD}{suffix}.txt, one entry per call
// (the message, a line break, 30 hyphens, a line break).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "foundation/method_table.h"

namespace fxlink::dailylog {

// The default log directory: the module's directory with "/logs" appended.
std::string default_dir();

// One entry, as logs_txt: prints the message first when `print`, then appends
// message and separator as one write under a process-wide lock of the file
// (waited for without the GIL), after the sessions' entries handed over
// before it. Raises (py::error_already_set) on failure:
// this is the client's own call (logs_txt, the task runner's error entry).
// `logfile` that tests false selects the default directory; `sf` is
// formatted as text between the date and ".txt" (nullptr: none).
void write(PyObject* message, PyObject* logfile, bool print, PyObject* sf = nullptr);

// One entry of a session's log: the same entry and console echo, but it never
// raises, leaves a pending Python error as it found it, and does not wait for
// the file: the echo is printed at once, the entry handed to the log writer
// (foundation/log_writer.h), which appends the sessions' entries in the order
// they were handed over. Logging is not trading: the first failed write to a
// folder prints one console line naming the folder and the error, later
// failures of that folder are only counted, and the first write that works
// again puts one line saying how many entries were lost on the console and
// into the file. Call with the GIL held.
void session_write(const std::string& message, PyObject* logfile, bool print);

// Entries that one step writes together (each echoed when its `print`): one
// append, so that no entry of another thread comes between them, whether or
// not that thread holds the session's data_lock. Otherwise as session_write.
struct SessionEntry {
    std::string message;
    bool print = true;
};
void session_write(const std::vector<SessionEntry>& entries, PyObject* logfile);

// Returns once every session entry handed over before the call is in its
// file (the sessions' _flush_log), or after `seconds` when not negative (a
// session's end: a stalled disk does not hold up Release). Call with the GIL
// held.
void flush_session_logs(double seconds = -1.0);

// The sessions' _flush_log(): flush_session_logs for a reader of the log
// file that must see every entry made so far.
extern const methods::Table flush_methods;

// Module-level logs_txt(e, logfile, _print=True, sf='').
extern const methods::Table log_functions;

}  // namespace fxlink::dailylog
