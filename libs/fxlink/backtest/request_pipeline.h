// The backtest session's request pipeline, its request builder and the
// reader of its workers' error reports.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::backtest {

// _whilereq, _checkrsp and to_dict: the query sender, the response processor
// and the callback adapter, which a backtest starts or carries but never
// feeds; the class attributes _answer_wait (120 s) and _clock
// (datetime.datetime.now) that tests may replace (request_pipeline.cpp).
void install_request_pipeline(pybind11::handle cls);

// _exception_thread: logs (printed) each report a worker posts on
// _exception_queue; ends on the StopSentinel.
void install_worker_reports(pybind11::handle cls);

// sendreq(reqfuncname, kw={}): a backtest sends no request; it does nothing.
void install_request_stub(pybind11::handle cls);

}  // namespace fxlink::backtest
