// The backtest session's request pipeline, its request builder and the
// reader of its workers' error reports.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

// _whilereq, _checkrsp and to_dict: the query sender, the response processor
// and the callback adapter, which a backtest starts or carries but never
// feeds; the class attributes _answer_wait (120 s) and _clock
// (datetime.datetime.now) that tests may replace (request_pipeline.cpp).
extern const methods::Table request_pipeline_methods;
void install_request_pipeline_attributes(pybind11::handle cls);

// _exception_thread: logs (printed) each report a worker posts on
// _exception_queue; ends on the StopSentinel.
extern const methods::Table worker_report_methods;

// sendreq(reqfuncname, kw={}): a backtest sends no request; it does nothing.
extern const methods::Table request_stub_methods;

}  // namespace fxlink::backtest
