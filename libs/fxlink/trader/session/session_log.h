// Logging and locking of the trading session's threads: they hold data_lock
// around each update of the books. A log entry is handed to the log writer
// (dailylog::session_write), which appends the entries in the order they
// were handed over on a thread of its own, so no thread waits for the file,
// inside data_lock or out. Since a thread that logs outside data_lock can so
// log between two lines of a thread that holds it, lines that belong
// together (an error return and its order statistics) are handed over as one
// append.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "foundation/daily_log.h"
#include "foundation/held_lock.h"
#include "trader/session/pipeline_state.h"
#include "trader/session/session_state.h"

namespace fxlink::trader {

// Holds the session's re-entrant data_lock for its lifetime. Acquiring it
// releases the GIL while it waits (threading.RLock). Never construct one
// while holding a C++ mutex.
class DataLock : public locks::HeldLock {
public:
    explicit DataLock(TraderSession& st);
    explicit DataLock(PipelineState& st);
};

// One entry of the session's daily log; printed too when `print`. Written
// outside data_lock where the caller holds none. Never raises: a log that
// cannot be written is reported once on the console and the entries lost are
// counted (dailylog::session_write).
void session_log(TraderSession& st, const std::string& text, bool print = true);
void session_log(PipelineState& st, const std::string& text, bool print = true);

// Entries one step writes together, as one append: no line of another
// thread comes between them (dailylog::session_write).
void session_log(TraderSession& st, const std::vector<dailylog::SessionEntry>& entries);

}  // namespace fxlink::trader
