#include "platform/port_text.h"

std::vector<std::string> splitPortList(const std::string& list, char separator) {
    std::vector<std::string> names;
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find(separator, begin);
        if (end == std::string::npos) end = list.size();
        if (end > begin) names.push_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    return names;
}

void appendPortDetail(std::string& details, const char* key, const std::string& value) {
    size_t first = value.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return;
    size_t last = value.find_last_not_of(" \t\r\n");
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
