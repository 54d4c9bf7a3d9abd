// Time stamps of log lines and records, in local time: the short form
// "%Y-%m-%d %H:%M:%S" and the long form, str(datetime.now()), which adds a
// point and six digits of microseconds unless they are zero.
#pragma once

#include <string>

namespace fxlink::stamps {

std::string short_form();
std::string long_form();

// The current local time in a strftime format, e.g. "%Y%m%d" or "%H:%M:%S".
std::string local_time(const char* format);

// The same for a given clock reading (seconds since the epoch).
std::string local_time_at(long long seconds, const char* format);

// Seconds since the epoch, as time.time() gives them.
double epoch_seconds();

// Seconds of a clock that never goes back, for measuring waits.
double steady_seconds();

}  // namespace fxlink::stamps
