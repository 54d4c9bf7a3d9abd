/*
 * Connects both session state types to the shared lock and daily log, passing on the state's own
 * data_lock or log_dir.
 */
#include "trader/session/session_log.h"

#include "foundation/daily_log.h"

namespace py = pybind11;

namespace fxlink::trader {

DataLock::DataLock(TraderSession& st) : HeldLock(st.data_lock) {}
DataLock::DataLock(PipelineState& st) : HeldLock(st.data_lock) {}

void session_log(TraderSession& st, const std::string& text, bool print) {
    dailylog::session_write(text, st.log_dir.ptr(), print);
}

// The vector goes over in one call; one call per entry would let other threads' lines in between.
void session_log(TraderSession& st, const std::vector<dailylog::SessionEntry>& entries) {
    dailylog::session_write(entries, st.log_dir.ptr());
}

}  // namespace fxlink::trader

namespace fxlink::trader {

void session_log(PipelineState& st, const std::string& text, bool print) {
    dailylog::session_write(text, st.log_dir.ptr(), print);
}

}  // namespace fxlink::trader
