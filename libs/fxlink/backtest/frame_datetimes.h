// Naive datetimes made from a frame's microsecond ticks: reading a frame's
// datetime columns as ticks and converting them here is several times
// faster than the frame's own conversion of its rows.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::backtest {

class FrameDatetimes {
public:
    // Imports the datetime C API; throws pybind11::error_already_set.
    FrameDatetimes();

    // True when a column of `dtype` holds microsecond datetimes without a
    // time zone.
    static bool converts(PyObject* dtype);

    // Makes each int of the list `ticks` (ints and Nones) the datetime that
    // many microseconds after 1970-01-01, in place; false when one is not an
    // int or falls outside the years 1-9999 (the list then partly converted).
    bool convert(PyObject* ticks) const;
};

}  // namespace fxlink::backtest
