// The backtest session has no fatal-error shutdown; a worker that fails
// posts its report on _exception_queue, and this reader writes each one to
// the daily log (printed), so no failure goes unseen.
#include "backtest/request_pipeline.h"
#include "backtest/session_state.h"
#include "foundation/error_boundary.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

PyObject* exception_thread(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        BacktestSession& st = state_of(self);
        return workers::run(st.exception_queue.ptr(), [&](PyObject* report) {
            try {
                session_log(st, stamps::long_form() + " -回测工作线程异常:\n" + values::text_of(report));
            } catch (py::error_already_set& e) {
                // The log cannot be written: the report goes to standard error instead.
                e.restore();
                PyErr_WriteUnraisable(report);
            }
        });
    });
}

constexpr methods::Row kWorkerReportRows[] = {
    {"_exception_thread", methods::method<exception_thread>, {}, "Writes the workers' error reports to the daily log."},
};

}  // namespace

extern const methods::Table worker_report_methods{kWorkerReportRows};

}  // namespace fxlink::backtest
