#include "foundation/time_stamps.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace fxlink::stamps {
namespace {

std::string format_local(std::time_t seconds, const char* format) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

}  // namespace

std::string short_form() { return format_local(std::time(nullptr), "%Y-%m-%d %H:%M:%S"); }

std::string long_form() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::string text = format_local(now.tv_sec, "%Y-%m-%d %H:%M:%S");
    const long micros = now.tv_nsec / 1000;
    if (micros != 0) {
        char fraction[24];
        std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
        text += fraction;
    }
    return text;
}

std::string local_time(const char* format) { return format_local(std::time(nullptr), format); }

std::string local_time_at(long long seconds, const char* format) {
    return format_local(static_cast<std::time_t>(seconds), format);
}

double epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace fxlink::stamps
