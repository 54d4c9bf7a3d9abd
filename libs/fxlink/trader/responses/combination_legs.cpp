/*
 * Cuts combination ids into legs with Python's own str methods. The leg part is taken first, then
 * split at "&", and a result counts only when exactly two pieces come out.
 */
#include "trader/responses/combination_legs.h"

namespace py = pybind11;

namespace fxlink::trader::responses {

bool is_combination_id(PyObject* instrument_id) {
    if (!PyUnicode_Check(instrument_id)) return false;
    return PyUnicode_FindChar(instrument_id, '&', 0, PyUnicode_GET_LENGTH(instrument_id), 1) >= 0;
}

py::str combination_leg_part(PyObject* combination_id) {
    py::str id = py::reinterpret_borrow<py::str>(combination_id);
    // Splitting even an empty text yields one element, so the last index exists.
    py::list words = id.attr("split")(" ");
    return py::str(words[py::len(words) - 1]);
}

std::optional<std::pair<py::str, py::str>> combination_legs(PyObject* combination_id) {
    if (!PyUnicode_Check(combination_id)) return std::nullopt;
    py::list legs = combination_leg_part(combination_id).attr("split")("&");
    // "m2501" gives one piece and "a&b&c" three, so both return nothing.
    if (py::len(legs) != 2) return std::nullopt;
    return std::make_pair(py::str(legs[0]), py::str(legs[1]));
}

}  // namespace fxlink::trader::responses
