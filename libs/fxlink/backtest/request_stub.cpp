// The backtest's request builder: nothing is ever sent, so a call records,
// numbers and queues nothing, and no outcome or result follows it.
#include "backtest/method_calls.h"
#include "backtest/request_pipeline.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

PyObject* sendreq(BacktestSession&, Args) { Py_RETURN_NONE; }

constexpr methods::Row kRequestStubRows[] = {
    {"sendreq",
     methods::method<sendreq>,
     {methods::arg("reqfuncname"), methods::opt("kw", methods::shared)},
     "TraderBackTestApi.sendreq(self, reqfuncname, kw={})\n\n回测不发送请求, 无任何作用"},
};

}  // namespace

extern const methods::Table request_stub_methods{kRequestStubRows};

}  // namespace fxlink::backtest
