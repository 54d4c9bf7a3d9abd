/*
 * Puts five default waits on the Python class as float attributes and reads them back through the
 * instance each time a wait is asked for. The namespace-scope registration passes the installer to
 * the class registry under TraderApi, so the floats are made when the installer runs, not during
 * static initialization.
 */
#include "trader/session/wait_limits.h"

#include <pybind11/pybind11.h>

#include "foundation/class_registry.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

constexpr double kAnswerWait = 120.0;
constexpr double kConnectWait = 30.0;
constexpr double kResultWait = 30.0;
constexpr double kQuoteResultWait = 60.0;
constexpr double kTradeOrderWait = 60.0;

// The lookup goes through the instance, so a value set there hides the class's. An int is
// converted, 5 giving 5.0. The caller must hold the GIL.
double seconds(PyObject* self, const char* name) { return py::handle(self).attr(name).cast<double>(); }

void install(py::handle cls) {
    cls.attr("_answer_wait") = py::float_(kAnswerWait);
    cls.attr("_connect_wait") = py::float_(kConnectWait);
    cls.attr("_result_wait") = py::float_(kResultWait);
    cls.attr("_quote_result_wait") = py::float_(kQuoteResultWait);
    cls.attr("_trade_order_wait") = py::float_(kTradeOrderWait);
}

const classes::Registration registration("TraderApi", "session.wait_limits", install);

}  // namespace

double answer_wait_seconds(PyObject* self) { return seconds(self, "_answer_wait"); }
double connect_wait_seconds(PyObject* self) { return seconds(self, "_connect_wait"); }
double result_wait_seconds(PyObject* self) { return seconds(self, "_result_wait"); }
double quote_result_wait_seconds(PyObject* self) { return seconds(self, "_quote_result_wait"); }
double trade_order_wait_seconds(PyObject* self) { return seconds(self, "_trade_order_wait"); }

}  // namespace fxlink::trader
