#include "http/request_target.h"

#include <cctype>
#include <sstream>

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

std::string lowerCase(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += char(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

Target targetOf(const std::string& written) {
    Target target;
    const size_t mark = written.find('?');
    target.path = written.substr(0, mark);
    if (mark == std::string::npos) return target;
    std::istringstream pairs(written.substr(mark + 1));
    for (std::string pair; std::getline(pairs, pair, '&');) {
        const size_t equals = pair.find('=');
        target.query.push_back({percentDecoded(pair.substr(0, equals)),
                                equals == std::string::npos ? "" : percentDecoded(pair.substr(equals + 1)), pair});
    }
    return target;
}

std::string queryValue(const Target& target, const std::string& name) {
    for (const QueryPart& part : target.query)
        if (part.name == name) return part.value;
    return "";
}

bool trickyPath(const std::string& path) {
    const std::string lower = lowerCase(path);
    for (const char* trick : {"..", "%2e", "%2f", "%5c", "\\", "//", "%00"})
        if (lower.find(trick) != std::string::npos) return true;
    return path.empty() || path[0] != '/';
}

std::string withoutToken(const Target& target) {
    std::string query;
    for (const QueryPart& part : target.query) {
        if (part.name == "token") continue;
        query += (query.empty() ? "?" : "&") + part.written;
    }
    return target.path + query;
}
