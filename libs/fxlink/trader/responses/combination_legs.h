// The legs of a combination id such as "SP m2501&m2505": the text after the
// id's last blank (the whole id without one) split at "&".
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

namespace fxlink::trader::responses {

// True when the id contains "&".
bool is_combination_id(PyObject* instrument_id);

// The id's leg part: the text after its last blank (the whole id without
// one). `combination_id` is text.
pybind11::str combination_leg_part(PyObject* combination_id);

// Leg 1 and leg 2, or nothing when the id does not name exactly two legs
// (or is no text).
std::optional<std::pair<pybind11::str, pybind11::str>> combination_legs(PyObject* combination_id);

}  // namespace fxlink::trader::responses
