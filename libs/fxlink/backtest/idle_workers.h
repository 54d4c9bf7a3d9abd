// The backtest session's thread bodies that have no work of their own yet,
// and the reader of its workers' error reports.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

// _whilereq, _checkrsp: the idle query sender and response processor; each
// takes the items of its input channel and ends on the StopSentinel.
void install_idle_workers(pybind11::handle cls);

// _exception_thread: logs (printed) each report a worker posts on
// _exception_queue; ends on the StopSentinel.
void install_worker_reports(pybind11::handle cls);

// sendreq(reqfuncname, kw={}): a backtest sends no request; it does nothing.
void install_request_stub(pybind11::handle cls);

}  // namespace fxlink::backtest
