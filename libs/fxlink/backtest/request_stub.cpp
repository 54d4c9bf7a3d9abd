// The backtest's request builder: nothing is ever sent, so a call records,
// numbers and queues nothing, and no outcome or result follows it.
#include "backtest/method_calls.h"
#include "backtest/request_pipeline.h"
#include "foundation/class_registry.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

PyObject* sendreq(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"reqfuncname", "kw"};
    static const Parameters params{"sendreq", names, 2, 1, false};
    return bound_method<2>(self, params, args, nargsf, kwnames,
                           [](BacktestSession&, PyObject**) -> PyObject* { Py_RETURN_NONE; });
}

PyMethodDef kSendreq = {"sendreq", fast(sendreq), kFastFlags,
                        "TraderBackTestApi.sendreq(self, reqfuncname, kw={})\n\n回测不发送请求, 无任何作用"};

}  // namespace

void install_request_stub(py::handle cls) { classes::add_native_method(cls, &kSendreq); }

}  // namespace fxlink::backtest
