#include "foundation/time_stamps.h"

#include <chrono>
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
    // The seconds' text is made once a second on each thread: the local
    // time of one clock second does not change (localtime_r reads the zone
    // rules once).
    thread_local std::time_t second = -1;
    thread_local std::string second_text;
    if (now.tv_sec != second) {
        second_text = format_local(now.tv_sec, "%Y-%m-%d %H:%M:%S");
        second = now.tv_sec;
    }
    std::string text;
    text.reserve(second_text.size() + 7);
    text = second_text;
    long micros = now.tv_nsec / 1000;
    if (micros != 0) {
        char fraction[7] = {'.'};
        for (int i = 6; i >= 1; --i, micros /= 10) fraction[i] = static_cast<char>('0' + micros % 10);
        text.append(fraction, sizeof fraction);
    }
    return text;
}

std::string local_time(const char* format) {
    // The text of the last format asked for on this thread, made again only
    // when the second or the format changes (the log writes the day's file
    // name for every entry).
    thread_local std::time_t formatted_second = -1;
    thread_local std::string formatted_as;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != formatted_second || formatted_as != format) {
        text = format_local(now, format);
        formatted_second = now;
        formatted_as = format;
    }
    return text;
}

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
