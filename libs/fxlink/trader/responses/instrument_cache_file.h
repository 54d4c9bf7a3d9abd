// The instrument cache file ProductProperty.csv: its staleness rule and its
// format in both directions (UTF-8, comma-separated, a header of the union of
// the records' keys, nulls and empty texts as empty fields).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::trader::responses {

// The instrument table as a data frame: one row per record, in order, the
// columns the union of the records' keys in order of first appearance, each
// column's type inferred over all records.
pybind11::object instrument_frame(PyObject* records);

// The file is stale when a whole day has passed since it was written, or
// when today's `night_hour`:00 or today's `day_hour`:00 (18 and 6 live, 20
// and 8 in a backtest) lies between its writing and now. Now is what the
// `_clock` attribute of the session's class returns.
bool cache_is_stale(PyObject* self, const std::string& path, int night_hour, int day_hour);

// Sets the class's _clock, the callable that gives the local date-time now
// (datetime.datetime.now); a test may set another on the class.
void install_instrument_cache_clock(pybind11::handle cls);

// The frame read back: empty fields and "null" are null, a quoted empty
// field ("") is an empty text, the code, id and date-text columns are text,
// every other column takes the type inferred from its first 100000 rows.
// An empty or header-only file gives an empty frame. The whole file is
// checked first: no repeated column name, every row as many fields as the
// header, the columns the table needs present (with a value in every row
// where the table needs one) and the numeric fields of the instrument
// structure numeric. Raises pybind11::error_already_set (a ValueError naming
// the fault for a file that fails the checks) when the file cannot be read,
// parsed or used.
pybind11::object read_cache(const std::string& path);

// A cache file that failed to load is moved aside to {path}.bad, replacing an
// older one, so the next session does not stumble over it again. Raises
// pybind11::error_already_set when it cannot be moved.
inline constexpr const char* kSetAsideSuffix = ".bad";
void set_aside(const std::string& path);

// Replaces the file with the frame, empty texts quoted, so that a read gives
// back the frame's values and types. Raises pybind11::error_already_set.
void write_cache(const pybind11::object& frame, const std::string& path);

}  // namespace fxlink::trader::responses
