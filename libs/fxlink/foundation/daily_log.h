// The daily text log: {directory}/{YYYY-MM-DD}{suffix}.txt, one entry per call
// (the message, a line break, 30 hyphens, a line break).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::dailylog {

// The default log directory: the module's directory with "/logs" appended.
std::string default_dir();

// One entry, as logs_txt: prints the message first when `print`, then appends
// message and separator as one write under a process-wide lock of the file
// (waited for without the GIL). Raises (py::error_already_set) on failure.
// `logfile` that tests false selects the default directory; `sf` is
// formatted as text between the date and ".txt" (nullptr: none).
void write(PyObject* message, PyObject* logfile, bool print, PyObject* sf = nullptr);
void write(const std::string& message, PyObject* logfile, bool print);

// Module-level logs_txt(e, logfile, _print=True, sf='').
void install(pybind11::module_& module);

}  // namespace fxlink::dailylog
