/*
 * Turns lists of microsecond counts into Python datetimes, computing the calendar date with
 * integer arithmetic and building the object through the datetime C API. The constructor must have
 * run first, as it loads the API pointer the conversion uses. A caller asks `converts` whether a
 * column qualifies, then passes its ticks to `convert`, which replaces them one by one in the
 * caller's list.
 */
#include "backtest/frame_datetimes.h"

#include <datetime.h>
#include <pybind11/pybind11.h>

#include <string>

#include "foundation/host.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// Or nullptr without an error when the year is outside 1-9999.
PyObject* frame_datetime_of(long long us) {
    constexpr long long kDay = 86400000000LL;
    long long days = us / kDay, rest = us % kDay;
    // C++ division rounds toward zero, so ticks before 1970 need a step back: -1 gives day -1 and
    // 86399999999, which is 1969-12-31 23:59:59.999999.
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March, which puts the leap day last. Day 0 gives doy 306 and mp 10,
    // hence day 1, month 1 and, with the year moved on by one, 1970.
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // Checked before the casts to int below.
    if (year < 1 || year > 9999) return nullptr;
    const int hour = static_cast<int>(rest / 3600000000LL);
    const int minute = static_cast<int>(rest / 60000000LL % 60);
    const int second = static_cast<int>(rest / 1000000LL % 60);
    const int micro = static_cast<int>(rest % 1000000LL);
    PyObject* value =
        PyDateTimeAPI->DateTime_FromDateAndTime(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                                                hour, minute, second, micro, Py_None, PyDateTimeAPI->DateTimeType);
    if (value == nullptr) throw py::error_already_set();
    return value;
}

}  // namespace

FrameDatetimes::FrameDatetimes() {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
}

bool FrameDatetimes::converts(PyObject* dtype) {
    py::object datetime_type = host().polars.attr("Datetime");
    const int is_datetime = PyObject_IsInstance(dtype, datetime_type.ptr());
    if (is_datetime < 0) throw py::error_already_set();
    if (is_datetime == 0) return false;
    py::handle type(dtype);
    return type.attr("time_zone").is_none() && py::str(type.attr("time_unit")).cast<std::string>() == "us";
}

bool FrameDatetimes::convert(PyObject* ticks) const {
    const Py_ssize_t n = PyList_GET_SIZE(ticks);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* tick = PyList_GET_ITEM(ticks, i);
        if (tick == Py_None) continue;
        if (!PyLong_CheckExact(tick)) return false;
        int overflow = 0;
        const long long us = PyLong_AsLongLongAndOverflow(tick, &overflow);
        // -1 is also a valid tick, so an error must be set as well.
        if (us == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) return false;
        PyObject* value = frame_datetime_of(us);
        if (value == nullptr) return false;
        // PyList_SetItem takes over the reference to `value`, even when it fails.
        if (PyList_SetItem(ticks, i, value) < 0) throw py::error_already_set();  // drops the tick
    }
    return true;
}

}  // namespace fxlink::backtest
