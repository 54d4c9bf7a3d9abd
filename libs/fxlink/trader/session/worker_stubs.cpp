// Stand-in bodies of the workers whose work is not built yet: each takes the
// items of its input channel and ends on the StopSentinel. A real body
// replaces its row of kStubs by installing a method of the same name from its
// own file.
#include <pybind11/pybind11.h>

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

PyMethodDef kStubs[] = {
    {"_checkOnRtnTrade", until_stop<&TraderSession::OnRtnTradequeue>, METH_NOARGS, "trade-return processor"},
};

// Registered under a key that sorts first, so a real body installed by
// another file (under its own key) takes the name over.
void install(py::handle cls) {
    for (PyMethodDef& def : kStubs) classes::add_native_method(cls, &def);
}

const classes::Registration registration("TraderApi", "!stub_workers", install);

}  // namespace
}  // namespace fxlink::trader
