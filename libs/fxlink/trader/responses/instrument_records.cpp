/*
 * Derives expiry countdowns and a class name from fields an instrument record already holds, and
 * writes them back into the same dict. The expiry text is validated and split first, then the last
 * day of the preceding month is worked out, and both dates are counted either by calendar
 * arithmetic or by Python datetime subtraction. A malformed date raises before anything is
 * written, so the record is then unchanged.
 */
#include "trader/responses/instrument_records.h"

#include <pybind11/pybind11.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/host.h"
#include "records/keys/instruments.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Counts years from March, so the leap day falls at the end: January and February belong to
    // the year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool is_leap_year(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(long long y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

long long today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                           static_cast<unsigned>(local.tm_mday));
}

struct Date {
    long long y;
    unsigned m, d;
};

// A "%Y%m%d" date; ValueError otherwise.
Date parse_date(const std::string& text) {
    bool digits = text.size() == 8;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    Date date{0, 0, 0};
    if (digits) {
        date = {std::stoll(text.substr(0, 4)), static_cast<unsigned>(std::stoul(text.substr(4, 2))),
                static_cast<unsigned>(std::stoul(text.substr(6, 2)))};
        // The month is tested before days_in_month, which indexes its table with m - 1 and would
        // read outside it for month 0 or 13.
        digits = date.m >= 1 && date.m <= 12 && date.d >= 1 && date.d <= days_in_month(date.y, date.m);
    }
    if (!digits) {
        PyErr_Format(PyExc_ValueError, "time data '%s' does not match format '%%Y%%m%%d'", text.c_str());
        throw py::error_already_set();
    }
    return date;
}

// The first matching row: options by OptionsType, else by ProductClass.
const char* instrument_class(PyObject* record) {
    // A missing key or a value that is not text counts as no match; only a failing lookup raises.
    auto is = [&](PyObject* key, const char* code) {
        PyObject* value = PyDict_GetItemWithError(record, key);
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, code) == 0;
    };
    // Must come before the ProductClass table, since both fields use the code "1": here it means
    // CALL, there FUTURE.
    if (is(keys::OptionsType, "1")) return "CALL";
    if (is(keys::OptionsType, "2")) return "PUT";
    static const struct {
        const char* code;
        const char* name;
    } kClasses[] = {{"3", "COMB"}, {"1", "FUTURE"}, {"4", "SPOT"}, {"5", "EFP"}, {"7", "TAS"}, {"I", "MI"}};
    for (const auto& c : kClasses)
        if (is(keys::ProductClass, c.code)) return c.name;
    return nullptr;
}

// Whole days from now to y-m-d at 00:00, rounded down.
long long days_from_now(PyObject* self, long long y, unsigned m, unsigned d) {
    py::object now = py::type::handle_of(py::handle(self)).attr("_clock")();
    py::object date = host().datetime(y, m, d);
    // A timedelta's days round toward minus infinity: at 15:00 on the 10th, the 12th gives 1 and
    // the 10th itself gives -1, where the calendar count gives 2 and 0.
    return py::object(date - now).attr("days").cast<long long>();
}

}  // namespace

void add_instrument_fields(PyObject* record, DayCount days, bool extra_fields, PyObject* self) {
    PyObject* expire = PyDict_GetItemWithError(record, keys::ExpireDate);
    if (expire == nullptr && PyErr_Occurred()) throw py::error_already_set();
    const std::string expire_text =
        expire == nullptr || expire == Py_None ? std::string() : py::str(expire).cast<std::string>();
    if (expire_text.empty()) {
        set_key(record, keys::expire_rest_days, py::int_(0));
        set_key(record, keys::pre_expire_days, py::int_(0));
        if (extra_fields) set_key(record, keys::last_day_pre_expire_month, py::str(""));
    } else {
        const Date e = parse_date(expire_text);
        // January steps back into December of the previous year: 20250115 gives 20241231, and
        // 20240315 gives 20240229.
        const long long y = e.m == 1 ? e.y - 1 : e.y;
        const unsigned m = e.m == 1 ? 12 : e.m - 1;
        const unsigned d = days_in_month(y, m);
        if (days == DayCount::FromNow) {
            set_key(record, keys::expire_rest_days, py::int_(days_from_now(self, e.y, e.m, e.d)));
            set_key(record, keys::pre_expire_days, py::int_(days_from_now(self, y, m, d)));
        } else {
            // Read once, so both counts start from the same day even if midnight passes in
            // between.
            const long long t = today();
            set_key(record, keys::expire_rest_days, py::int_(days_from_civil(e.y, e.m, e.d) - t));
            set_key(record, keys::pre_expire_days, py::int_(days_from_civil(y, m, d) - t));
        }
        if (extra_fields) {
            char last_day[16];
            std::snprintf(last_day, sizeof last_day, "%04lld%02u%02u", y, m, d);
            set_key(record, keys::last_day_pre_expire_month, py::str(last_day));
        }
    }
    if (!extra_fields) return;
    // For an unnamed class the key is not touched, so a value already in the record stays.
    if (const char* name = instrument_class(record)) set_key(record, keys::ins_class, py::str(name));
}

}  // namespace fxlink::trader::responses
