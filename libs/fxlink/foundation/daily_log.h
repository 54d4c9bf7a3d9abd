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
// (waited for without the GIL). Raises (py::error_already_set) on failure:
// this is the client's own call (logs_txt, the task runner's error entry).
// `logfile` that tests false selects the default directory; `sf` is
// formatted as text between the date and ".txt" (nullptr: none).
void write(PyObject* message, PyObject* logfile, bool print, PyObject* sf = nullptr);

// One entry of a session's log: the same entry and console echo, but it never
// raises and leaves a pending Python error as it found it. Logging is not
// trading: the first failed write to a folder prints one console line naming
// the folder and the error, later failures of that folder are only counted,
// and the first write that works again puts one line saying how many entries
// were lost on the console and into the file. Returns whether the entry was
// written. Call with the GIL held.
bool session_write(const std::string& message, PyObject* logfile, bool print);

// Entries that one step writes together (each echoed when its `print`): one
// append, so that no entry of another thread comes between them, whether or
// not that thread holds the session's data_lock. Otherwise as session_write.
struct SessionEntry {
    std::string message;
    bool print = true;
};
bool session_write(const std::vector<SessionEntry>& entries, PyObject* logfile);

// Module-level logs_txt(e, logfile, _print=True, sf='').
extern const methods::Table log_functions;

}  // namespace fxlink::dailylog
