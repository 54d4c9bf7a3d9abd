#include "trader/session/wait_limits.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace fxlink::trader {
namespace {

constexpr double kAnswerWait = 120.0;
constexpr double kConnectWait = 30.0;

double seconds(PyObject* self, const char* name) { return py::handle(self).attr(name).cast<double>(); }

}  // namespace

double answer_wait_seconds(PyObject* self) { return seconds(self, "_answer_wait"); }
double connect_wait_seconds(PyObject* self) { return seconds(self, "_connect_wait"); }

void install_wait_limits(py::handle cls) {
    cls.attr("_answer_wait") = py::float_(kAnswerWait);
    cls.attr("_connect_wait") = py::float_(kConnectWait);
}

}  // namespace fxlink::trader
