// The fields the session adds to an instrument answer's record: the days to
// expiry, to the last day of the month before the expiry month, that day's
// date, and the instrument class.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "trader/responses/answer_branches.h"

namespace fxlink::trader::responses {

// Sets expire_rest_days and pre_expire_days in `record` (0 and 0 without an
// ExpireDate), counted by `days`: whole calendar days from today's local
// date, or whole days rounded down from now (the `_clock` of the class of
// `self`) to the date at 00:00. With `extra_fields` also
// last_day_pre_expire_month ("" without an ExpireDate) and ins_class (left
// out for a class the table does not name). Raises
// pybind11::error_already_set, e.g. for an ExpireDate that is no YYYYMMDD
// date.
void add_instrument_fields(PyObject* record, DayCount days, bool extra_fields, PyObject* self);

}  // namespace fxlink::trader::responses
