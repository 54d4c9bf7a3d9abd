// The order-return processor (_checkOnRtnOrder): the worker that applies
// everything CTP reports about the session's orders, taken from
// _OnRtnOrderqueue one record at a time in arrival order.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "foundation/worker_loop.h"

namespace fxlink::trader::returns {

// Rows of _checkOnRtnOrder (TraderApi).
extern const methods::Table order_return_processor_methods;

// _checkOnRtnOrder's docstring, the same on both sessions.
extern const char kCheckOnRtnOrderDoc[];

// The processor's loop for a session `st` of either kind: each record of
// _OnRtnOrderqueue is handed to handle(record) once the session is logged
// in, the records taken before waiting in arrival order; the StopSentinel
// ends it, and so does gone() while the session is logged out.
template <class Session, class Gone, class Handle>
PyObject* serve_order_returns(Session& st, Gone&& gone, Handle&& handle) {
    return workers::run_when_ready(st.OnRtnOrderqueue.ptr(), [&st] { return st.is_login.load(); }, gone, handle);
}

}  // namespace fxlink::trader::returns
