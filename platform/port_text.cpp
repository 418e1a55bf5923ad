#include "platform/port_text.h"

namespace {

const char* const BLANKS = " \t\r\n";

}  // namespace

std::vector<std::string> splitPortList(const std::string& list, char separator) {
    std::vector<std::string> names;
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find(separator, begin);
        if (end == std::string::npos) end = list.size();
        // "COM3; COM5" as a person writes a list.
        size_t first = list.find_first_not_of(BLANKS, begin);
        if (first < end) names.push_back(list.substr(first, list.find_last_not_of(BLANKS, end - 1) + 1 - first));
        begin = end + 1;
    }
    return names;
}

void appendPortDetail(std::string& details, const char* key, const std::string& value) {
    size_t first = value.find_first_not_of(BLANKS);
    if (first == std::string::npos) return;
    size_t last = value.find_last_not_of(BLANKS);
    if (!details.empty()) details += "  ";
    details += key;
    details += '=';
    for (size_t i = first; i <= last; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        // One line of ASCII whatever the device reports (a product name in
        // UTF-8, a tab, a stray byte).
        details += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
}
