// A request's target as the pages read it: its path, and its query's
// parts, each decoded and as the request wrote it.
#pragma once
#include <string>
#include <vector>

struct QueryPart {
    std::string name;     // decoded
    std::string value;    // decoded
    std::string written;  // "name=value" as the request wrote it, still encoded
};

struct Target {
    std::string path;     // as written, still encoded
    std::vector<QueryPart> query;
};

// "/api/records?serial=ZR-12AB34CD&limit=5" into its path and query parts.
Target targetOf(const std::string& written);
// The value of the query's first part named `name`, "" when none.
std::string queryValue(const Target& target, const std::string& name);
// %XX and "+" (a space) decoded; a "%" without two hexadecimal digits stays.
std::string percentDecoded(const std::string& text);
// A dot, a slash or a backslash written in any spelling but a plain slash
// between names, or a path that does not begin with "/": no path of ours
// needs one.
bool trickyPath(const std::string& path);
// The target without its "token" parts, for the redirect that sets the
// cookie: the rest as the request wrote it, still encoded, so that no
// decoded byte (a line end) reaches the Location header.
std::string withoutToken(const Target& target);
// ASCII letters in lower case, the rest as it is.
std::string lowerCase(std::string text);
