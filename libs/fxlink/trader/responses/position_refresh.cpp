#include "trader/responses/position_refresh.h"

#include <pybind11/pybind11.h>

#include "records/keys.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader::responses {

void refresh_positions(PyObject* self, PyObject* instrument_id) {
    py::handle cls = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    // Gap: the position views install get_position on the class; before they
    // do, there is nothing to rebuild.
    if (!py::hasattr(cls, py::handle(keys::get_position))) return;
    py::handle(self).attr(py::handle(keys::get_position))(py::arg("InstrumentID") = py::handle(instrument_id),
                                                          py::arg("block") = false, py::arg("_ctp") = true);
}

}  // namespace fxlink::trader::responses
