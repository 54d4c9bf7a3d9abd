// The fields the session adds to an instrument answer's record: the days to
// expiry, to the last day of the month before the expiry month, that day's
// date, and the instrument class.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::trader::responses {

// Sets expire_rest_days, pre_expire_days, last_day_pre_expire_month (from
// ExpireDate and today's local date; 0, 0 and "" without an ExpireDate) and
// ins_class (left out for a class the table does not name) in `record`.
// Raises pybind11::error_already_set, e.g. for an ExpireDate that is no
// YYYYMMDD date.
void add_instrument_fields(PyObject* record);

}  // namespace fxlink::trader::responses
