/*
 * Finds a session's C++ state from its Python instance and writes its log entries under the
 * session's lock.
 */
#include "backtest/session_state.h"

#include "foundation/daily_log.h"
#include "foundation/held_lock.h"
#include "foundation/instance_state.h"

namespace py = pybind11;

namespace fxlink::backtest {

BacktestSession* session_of(PyObject* self) { return state::of<BacktestSession>(self); }

BacktestSession& state_of(PyObject* self) {
    BacktestSession* st = session_of(self);
    if (st == nullptr) throw py::error_already_set();
    return *st;
}

void session_log(BacktestSession& st, const std::string& text, bool print) {
    // The lock is re-entrant, so a caller already holding data_lock can log.
    locks::HeldLock lock(st.data_lock);
    dailylog::session_write(text, st.log_dir.ptr(), print);
}

}  // namespace fxlink::backtest
