#include "trader/responses/combination_legs.h"

namespace py = pybind11;

namespace fxlink::trader::responses {

bool is_combination_id(PyObject* instrument_id) {
    if (!PyUnicode_Check(instrument_id)) return false;
    return PyUnicode_FindChar(instrument_id, '&', 0, PyUnicode_GET_LENGTH(instrument_id), 1) >= 0;
}

std::optional<std::pair<py::str, py::str>> combination_legs(PyObject* combination_id) {
    if (!PyUnicode_Check(combination_id)) return std::nullopt;
    py::str id = py::reinterpret_borrow<py::str>(combination_id);
    py::list words = id.attr("split")(" ");
    py::list legs = words[py::len(words) - 1].attr("split")("&");
    if (py::len(legs) != 2) return std::nullopt;
    return std::make_pair(py::str(legs[0]), py::str(legs[1]));
}

}  // namespace fxlink::trader::responses
