/*
 * Supplies a thread body that empties one session channel without acting on its items, and a
 * function that adds it to a class under a worker's name. The channel is a template argument, so
 * each instantiation is a plain function that fits a method table.
 */
#include "trader/session/worker_stubs.h"

#include "foundation/class_registry.h"
#include "foundation/worker_loop.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

using ObjectMember = py::object TraderSession::*;

// Takes items until the StopSentinel and does nothing with them.
template <ObjectMember Input>
PyObject* until_stop(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        return workers::run((st->*Input).ptr(), [](PyObject*) {});
    });
}

// Must outlive the class: a Python method object keeps a pointer to its definition, not a copy.
PyMethodDef trade_returns_def = {"_checkOnRtnTrade", until_stop<&TraderSession::OnRtnTradequeue>, METH_NOARGS,
                                 "trade-return processor"};

}  // namespace

void install_trade_return_processor_stand_in(py::handle cls) { classes::add_native_method(cls, &trade_returns_def); }

}  // namespace fxlink::trader
