/*
 * Calls json.dumps with str as its `default` hook, so a datetime value, for one, comes out as its
 * quoted str text.
 */
#include "records/json_text.h"

#include <pybind11/pybind11.h>

#include "foundation/host.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::records {

std::string json_text(PyObject* value) {
    py::object dumps = host().json.attr("dumps");
    return dumps(py::handle(value), "ensure_ascii"_a = false,
                 "default"_a = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)))
        .cast<std::string>();
}

}  // namespace fxlink::records
