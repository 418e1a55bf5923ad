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

// Digits from `text` at `at`, `count` of them; -1 when one is no digit.
int digitsAt(std::string_view text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int daysInMonth(int year, int month) {
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

}  // namespace

std::string utcTimeText(WallTime time) { return formatted(time, "%Y-%m-%dT%H:%M:%S"); }

std::string utcFileTimeText(WallTime time) { return formatted(time, "%Y%m%dT%H%M%S"); }

bool isUtcTimeText(std::string_view text) {
    constexpr std::string_view FORM = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != FORM.size()) return false;
    for (size_t i = 0; i < FORM.size(); ++i)
        if (FORM[i] != 'd' && text[i] != FORM[i]) return false;
    const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    const int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
    if (year < 1 || month < 1 || month > 12 || digitsAt(text, 20, 3) < 0) return false;
    return day >= 1 && day <= daysInMonth(year, month) && hour >= 0 && hour < 24 && minute >= 0 && minute < 60 &&
           second >= 0 && second < 60;
}
