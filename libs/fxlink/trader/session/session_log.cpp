#include "trader/session/session_log.h"

#include "foundation/daily_log.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"

namespace py = pybind11;

namespace fxlink::trader {

DataLock::DataLock(TraderSession& st) : HeldLock(st.data_lock) {}

void session_log(TraderSession& st, const std::string& text, bool print) {
    DataLock lock(st);
    dailylog::write(text, st.log_dir.ptr(), print);
}

std::string log_command(TraderSession& st, const std::string& text, PyObject* message) {
    std::string line = stamps::long_form() + " -" + text + ",参数:" + dailylog::shown(message) + "\n";
    session_log(st, line);
    return line;
}

}  // namespace fxlink::trader
