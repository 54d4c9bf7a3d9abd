// How the rate computations tell instruments and exchanges apart (options by
// records::is_option): combinations by the "&" of their id (type, one blank,
// first leg, "&", second leg), and the exchanges that keep today's and
// earlier positions apart.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace fxlink::trader::rates {

// "SHFE" or "INE".
bool keeps_today_apart(PyObject* exchange_id);

// True when the id holds "&".
bool is_combination_id(PyObject* instrument_id);

// The leg list: the part after the id's last blank (the whole id when it has
// none), split at every "&"; a plain id is its own single leg. TypeError for
// an id that is no text.
std::vector<pybind11::object> leg_list(PyObject* instrument_id);

}  // namespace fxlink::trader::rates
