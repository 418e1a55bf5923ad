#include "records/utc_time.h"

#include <cstdio>
#include <ctime>

namespace {

std::string formatted(WallTime time, const char* dateFormat) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    const std::time_t seconds = std::time_t(sinceEpoch.count() / 1000);
    char date[32];
    std::strftime(date, sizeof date, dateFormat, std::gmtime(&seconds));
    char text[48];
    std::snprintf(text, sizeof text, "%s.%03dZ", date, int(sinceEpoch.count() % 1000));
    return text;
}

}  // namespace

std::string utcTimeText(WallTime time) { return formatted(time, "%Y-%m-%dT%H:%M:%S"); }

std::string utcFileTimeText(WallTime time) { return formatted(time, "%Y%m%dT%H%M%S"); }
