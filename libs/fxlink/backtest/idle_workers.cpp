/*
 * Drains a backtest session's query and response channels without acting on the items, so each
 * worker ends only at the StopSentinel or on an error. The channel member is a template argument,
 * which gives each Python method its own plain C function.
 */
#include "backtest/idle_workers.h"

#include "backtest/session_state.h"
#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/worker_loop.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

using ObjectMember = py::object BacktestSession::*;

// Takes items until the StopSentinel and does nothing with them.
template <ObjectMember Input>
PyObject* until_stop(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        BacktestSession& st = state_of(self);
        return workers::run((st.*Input).ptr(), [](PyObject*) {});
    });
}

PyMethodDef kBodies[] = {
    {"_whilereq", until_stop<&BacktestSession::sendReqQryqueue>, METH_NOARGS, "query sender (idle in a backtest)"},
    {"_checkrsp", until_stop<&BacktestSession::sendOnRspqueue>, METH_NOARGS, "response processor (idle in a backtest)"},
};

}  // namespace

void install_idle_workers(py::handle cls) {
    // Each row is taken by reference: CPython method objects keep a pointer to their PyMethodDef.
    for (PyMethodDef& def : kBodies) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::backtest
