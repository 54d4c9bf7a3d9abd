// Combination ids: a type, one blank and the legs joined by "&", such as
// "SP m2501&m2505". Any id holding "&" names a combination; its legs are the
// text after its last blank (the whole id without one) split at every "&".
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>
#include <vector>

namespace fxlink::records {

// True when the id is text holding "&". Inline: the frozen funds ask it of
// every alive order.
inline bool is_combination_id(PyObject* instrument_id) {
    return PyUnicode_Check(instrument_id) &&
           PyUnicode_FindChar(instrument_id, '&', 0, PyUnicode_GET_LENGTH(instrument_id), 1) >= 0;
}

// The id's leg part: the text after its last blank (the whole id without
// one). TypeError for an id that is no text.
pybind11::str combination_leg_part(PyObject* instrument_id);

// The leg part split at every "&": a plain id is its own single leg.
// TypeError for an id that is no text.
std::vector<pybind11::object> leg_list(PyObject* instrument_id);

// Leg 1 and leg 2, or nothing when the id does not name exactly two legs
// (or is no text).
std::optional<std::pair<pybind11::str, pybind11::str>> combination_legs(PyObject* instrument_id);

}  // namespace fxlink::records
