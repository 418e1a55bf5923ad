/*
 * Decides whether a request may reach a page, and writes the answer when it may not. pageAdmitted
 * runs the checks one after another, and the first that fails leaves its reply in `refusal`. The
 * token is looked for in the Authorization header, then in the cookie, then in the query, where a
 * match leads to a redirect that sets the cookie. readTokenFile and pageHostNames make the token
 * and the names that a PageAccess holds.
 */
#include "http/http_access.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/platform.h"

namespace {

const std::string BEARER = "Bearer ";

const char* const LOOPBACK_NAMES[] = {"localhost", "127.0.0.1", "[::1]"};

// An IPv6 address as an address bar writes it, in brackets.
std::string asHostName(const std::string& host) {
    // "::1" becomes "[::1]", while "[::1]" and "LocalHost" are only put in lower case. An empty
    // host has no colon, so front() is not reached for it.
    if (host.find(':') == std::string::npos || host.front() == '[') return lowerCase(host);
    return "[" + lowerCase(host) + "]";
}

// Empty text passes too, so hostNamed takes "localhost:" with nothing after the colon.
bool allDigits(const std::string& text) {
    return text.find_first_not_of("0123456789") == std::string::npos;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

}  // namespace

bool readTokenFile(const std::string& path, const std::string& option, std::string& token, std::string& error) {
    std::ifstream file(platformPath(path), std::ios::binary);
    if (!file) {
        error = "cannot read the token file '" + path + "' of '" + option + "'";
        return false;
    }
    std::getline(file, token);
    // getline stops at the line feed, so a file with CRLF line ends leaves its '\r' here.
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.empty()) {
        error = "the token file '" + path + "' of '" + option + "' has an empty first line";
        return false;
    }
    // The token travels unquoted in a header and a cookie, where cookieValue would cut it at a ';'
    // and trimmed would drop blanks at its ends. On false, `token` may already hold the rejected
    // line.
    for (char c : token)
        if (c <= ' ' || c > '~' || c == ';' || c == ',' || c == '"' || c == '\\') {
            error = "the token in '" + path + "' of '" + option +
                    "' must be printable ASCII without blanks, quotes, commas, semicolons or backslashes";
            return false;
        }
    if (platformReadableByOthers(path)) {
        error = "the token file '" + path + "' of '" + option + "' may be read by other users (chmod o-r)";
        return false;
    }
    return true;
}

bool sameSecret(const std::string& given, const std::string& secret) {
    // Every byte of the longer one is looked at, whatever matched before.
    const size_t length = given.size() > secret.size() ? given.size() : secret.size();
    // The length has to count by itself: the shorter text is filled up with zeros below, so "ab"
    // and "ab" with a zero byte after it would otherwise be equal.
    unsigned difference = given.size() != secret.size();
    for (size_t i = 0; i < length; ++i) {
        const unsigned char a = i < given.size() ? given[i] : 0;
        const unsigned char b = i < secret.size() ? secret[i] : 0;
        difference |= unsigned(a ^ b);
    }
    return difference == 0;
}

std::string bearerToken(const std::string& authorization) {
    const std::string value = trimmed(authorization);
    // Trimming has cut a bare "Bearer " to 6 characters, so a value of 7 or fewer holds no token.
    if (value.size() <= BEARER.size()) return "";
    // The scheme is compared without regard to case; the blank after it is checked on its own
    // below.
    for (size_t i = 0; i < BEARER.size() - 1; ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(BEARER[i])))
            return "";
    if (value[BEARER.size() - 1] != ' ') return "";
    return trimmed(value.substr(BEARER.size()));
}

std::string cookieValue(const std::string& cookieHeader, const std::string& name) {
    size_t at = 0;
    while (at < cookieHeader.size()) {
        size_t end = cookieHeader.find(';', at);
        if (end == std::string::npos) end = cookieHeader.size();
        // In "a=1; zr48_token=abc" the first pair ends at 3 and the next search starts at 4;
        // trimming removes the blank before the second name. The first pair with the name wins,
        // and its value may itself contain '='.
        const std::string pair = trimmed(cookieHeader.substr(at, end - at));
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
        at = end + 1;
    }
    return "";
}

std::string tokenCookie(const std::string& name, const std::string& token, bool secure) {
    // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps it out of requests that
    // other sites start. Without an expiry it is a session cookie.
    return name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

std::vector<std::string> pageHostNames(const std::string& written, const std::string& address, bool loopback) {
    std::vector<std::string> names = {asHostName(written)};
    if (asHostName(address) != names[0]) names.push_back(asHostName(address));
    if (loopback)
        for (const char* name : LOOPBACK_NAMES)
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return names;
}

bool hostNamed(const std::string& host, const std::vector<std::string>& names) {
    // "[::1]:8080" has its "]" at 4, so the name ends at 5 and ":8080" is the rest. A missing "]"
    // gives npos, and npos + 1 wraps to 0. A plain name without a port gives npos, which takes the
    // whole text.
    const size_t nameEnd = host.empty() || host.front() != '[' ? host.find(':') : host.find(']') + 1;
    if (nameEnd == 0) return false;   // a "[" without its "]"
    const std::string name = lowerCase(host.substr(0, nameEnd));
    const std::string rest = nameEnd < host.size() ? host.substr(nameEnd) : "";
    if (name.empty() || (!rest.empty() && (rest[0] != ':' || !allDigits(rest.substr(1))))) return false;
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool hostAccepted(const HttpRequest& request, const PageAccess& access, HttpReply& refusal) {
    // With anyHost even a request without a Host passes.
    if (access.anyHost || hostNamed(request.host, access.hostNames)) return true;
    if (request.host.empty()) {
        refusal = plainReply(400, "a request names the page in its Host header");
        return false;
    }
    std::string names;
    for (const std::string& name : access.hostNames) names += (names.empty() ? "" : ", ") + name;
    refusal = plainReply(421, "this page answers to " + names + " only");
    return false;
}

bool tokenAdmitted(const HttpRequest& request, const Target& target, const PageAccess& access, HttpReply& refusal) {
    // Past this line the page's token is not empty, so a missing header or cookie, read as "",
    // cannot match it.
    if (access.token.empty()) return true;
    if (sameSecret(bearerToken(request.authorization), access.token) ||
        sameSecret(cookieValue(request.cookie, access.cookie), access.token))
        return true;
    const std::string given = queryValue(target, "token");
    if (!given.empty() && sameSecret(given, access.token)) {
        // The token leaves the address bar and the history; the cookie carries it on.
        refusal = plainReply(303, "see " + withoutToken(target));
        refusal.headers.push_back({"Location", withoutToken(target)});
        refusal.headers.push_back({"Set-Cookie", tokenCookie(access.cookie, access.token, access.secureCookie)});
        // False although the token was right: the redirect is the answer, and the browser's next
        // request shows the cookie instead.
        return false;
    }
    // Whether a token came at all tells a client left without one from one given another.
    const bool shown = !bearerToken(request.authorization).empty() ||
                       !cookieValue(request.cookie, access.cookie).empty() || !given.empty();
    refusal = plainReply(401, std::string(shown ? "the token shown is not this page's" : "no token was shown") +
                                  ": a token is needed: Authorization: Bearer TOKEN, or open the page once with "
                                  "?token=TOKEN");
    refusal.headers.push_back({"WWW-Authenticate", "Bearer realm=\"" + access.realm + "\"" +
                                                       (shown ? ", error=\"invalid_token\"" : "")});
    return false;
}

bool pageAdmitted(const HttpRequest& request, const Target& target, const PageAccess& access, HttpReply& refusal) {
    if (!hostAccepted(request, access, refusal)) return false;
    // Checked before the token, so that such a path gets the same 404 with a token and without
    // one.
    if (trickyPath(target.path)) {
        refusal = plainReply(404, "no such page");
        return false;
    }
    return tokenAdmitted(request, target, access, refusal);
}
