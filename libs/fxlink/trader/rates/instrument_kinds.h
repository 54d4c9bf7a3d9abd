// How the rate computations tell instruments and exchanges apart: options by
// their OptionsType, combinations by the "&" of their id (type, one blank,
// first leg, "&", second leg), and the exchanges that keep today's and
// earlier positions apart.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace fxlink::trader::rates {

// True for an OptionsType of "1" or "2", or the integer 1 or 2.
bool is_option_type(PyObject* options_type);

// True when the instrument record's OptionsType marks an option (a record
// without the key is no option).
bool is_option_record(PyObject* record);

// "SHFE" or "INE".
bool keeps_today_apart(PyObject* exchange_id);

// True when the id holds "&".
bool is_combination_id(PyObject* instrument_id);

// The leg list: the part after the id's last blank (the whole id when it has
// none), split at every "&"; a plain id is its own single leg. TypeError for
// an id that is no text.
std::vector<pybind11::object> leg_list(PyObject* instrument_id);

}  // namespace fxlink::trader::rates
