#include "trader/responses/position_refresh.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader::responses {

void refresh_positions(PyObject* self, PyObject* instrument) {
    py::object get_position = py::getattr(self, "get_position", py::none());
    if (get_position.is_none()) return;  // no position views yet: _Position stays as it is
    get_position(py::handle(instrument), "block"_a = false, "_ctp"_a = true);
}

}  // namespace fxlink::trader::responses
