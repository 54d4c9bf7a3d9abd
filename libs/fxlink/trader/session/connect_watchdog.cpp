// The connect watchdog (init_notify), run once: it puts the ConnectToken on
// the full flow-control channel, which succeeds only once OnFrontConnected has
// emptied it. When the first connection does not come within the wait
// (30 s), the timeout line is logged and becomes the FatalErrorReport that
// starts the fatal-error shutdown.
#include "trader/session/connect_watchdog.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/error_boundary.h"
#include "foundation/time_stamps.h"
#include "foundation/worker_loop.h"
#include "trader/session/session_log.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader {
namespace {

// The wait for the first connection: the class attribute _connect_wait
// (30 s), read when the watchdog starts, so a test can shorten it.
constexpr double kConnectWait = 30.0;

double connect_wait_seconds(PyObject* self) { return py::handle(self).attr("_connect_wait").cast<double>(); }

PyObject* init_notify(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        const bool connected = boundary::run([&] {
            const double wait = connect_wait_seconds(self);
            st->flow_control.attr("put")(1, "timeout"_a = wait);
        });
        if (connected) Py_RETURN_NONE;
        PyErr_Clear();  // any failure of the put counts as no connection
        std::string text = stamps::long_form() + " -交易连接超时,请检查网络\n";
        session_log(*st, text);
        py::str report(text);
        if (workers::put(st->exception_queue.ptr(), report.ptr()) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

constexpr methods::Row kConnectWatchdogRows[] = {
    {"init_notify",
     methods::method<init_notify>,
     {},
     "Connect watchdog: a front that does not connect in time ends the session."},
};

}  // namespace

extern const methods::Table connect_watchdog_methods{kConnectWatchdogRows};

void install_connect_watchdog_attributes(py::handle cls) { cls.attr("_connect_wait") = py::float_(kConnectWait); }

}  // namespace fxlink::trader
