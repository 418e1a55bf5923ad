#include "web/web_routes.h"

#include <cctype>
#include <sstream>

#include "web/ledger_pages.h"
#include "web/page_files.h"
#include "web/station_feed.h"
#include "web/web_access.h"

namespace {

WebSettings settings;

const char* const JSON_TYPE = "application/json";
const char* const TEXT_TYPE = "text/plain; charset=utf-8";
const std::string UNIT_PATH = "/units/";
const std::string REPORT_PATH = "/reports/";

std::string lowerCase(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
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

struct QueryPart {
    std::string name;     // decoded
    std::string value;    // decoded
    std::string written;  // "name=value" as the request wrote it, still encoded
};

struct Target {
    std::string path;
    std::vector<QueryPart> query;
};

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

// A dot, a slash or a backslash written in any spelling but a plain slash
// between names: no path of ours needs one, and a report's name never does.
bool trickyPath(const std::string& path) {
    const std::string lower = lowerCase(path);
    for (const char* trick : {"..", "%2e", "%2f", "%5c", "\\", "//", "%00"})
        if (lower.find(trick) != std::string::npos) return true;
    return path.empty() || path[0] != '/';
}

// The target without its token, for the redirect that sets the cookie: the
// rest as the request wrote it, still encoded, so that no decoded byte (a
// line end) reaches the Location header.
std::string withoutToken(const Target& target) {
    std::string query;
    for (const QueryPart& part : target.query) {
        if (part.name == "token") continue;
        query += (query.empty() ? "?" : "&") + part.written;
    }
    return target.path + query;
}

WebReply reply(int status, const char* type, std::string body) {
    WebReply out;
    out.status = status;
    out.contentType = type;
    out.body = std::move(body);
    return out;
}

// A request without a Host is no HTTP/1.1 request (400); one for a name
// the page does not listen on is misdirected (421).
bool hostAccepted(const WebRequest& request, WebReply& refusal) {
    if (settings.anyHost || hostNamed(request.host, settings.hostNames)) return true;
    if (request.host.empty()) {
        refusal = plainReply(400, "a request names the page in its Host header");
        return false;
    }
    std::string names;
    for (const std::string& name : settings.hostNames) names += (names.empty() ? "" : ", ") + name;
    refusal = plainReply(421, "this page answers to " + names + " only");
    return false;
}

// True when the request may go on; otherwise `refusal` is the answer.
bool admitted(const WebRequest& request, const Target& target, WebReply& refusal) {
    if (settings.token.empty()) return true;
    if (sameSecret(bearerToken(request.authorization), settings.token) ||
        sameSecret(cookieValue(request.cookie, TOKEN_COOKIE), settings.token))
        return true;
    const std::string given = queryValue(target, "token");
    if (!given.empty() && sameSecret(given, settings.token)) {
        // The token leaves the address bar and the history; the cookie carries it on.
        refusal = plainReply(303, "see " + withoutToken(target));
        refusal.headers.push_back({"Location", withoutToken(target)});
        refusal.headers.push_back({"Set-Cookie", tokenCookie(settings.token)});
        return false;
    }
    // Whether a token came at all tells a client left without one from one given another.
    const bool shown = !bearerToken(request.authorization).empty() ||
                       !cookieValue(request.cookie, TOKEN_COOKIE).empty() || !given.empty();
    refusal = plainReply(401, std::string(shown ? "the token shown is not this page's" : "no token was shown") +
                                  ": a token is needed: Authorization: Bearer TOKEN, or open the page once with "
                                  "?token=TOKEN");
    refusal.headers.push_back(
        {"WWW-Authenticate", shown ? "Bearer realm=\"zr48-update\", error=\"invalid_token\"" : "Bearer realm=\"zr48-update\""});
    return false;
}

// A reply sent in pieces as `pieces` makes them.
WebReply piecesReply(const char* type, BodyPieces pieces) {
    WebReply out = reply(200, type, "");
    out.pieces = std::move(pieces);
    return out;
}

WebReply recordsReply(const Target& target) {
    BodyPieces pieces;
    std::string error;
    if (!recordsJson(settings.recordsPath, settings.reportDir, queryValue(target, "serial"),
                     queryValue(target, "since"), queryValue(target, "limit"), pieces, error))
        return plainReply(400, error);
    return piecesReply(JSON_TYPE, std::move(pieces));
}

// The pages run their own scripts only, and no other site frames them.
WebReply pageReply(std::string html) {
    WebReply out = reply(200, "text/html; charset=utf-8", std::move(html));
    out.headers.push_back({"Content-Security-Policy",
                           "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'"});
    return out;
}

WebReply csvReply() {
    BodyPieces pieces;
    std::string error;
    if (!recordsCsv(settings.recordsPath, pieces, error)) return plainReply(404, error);
    WebReply out = piecesReply("text/csv; charset=utf-8", std::move(pieces));
    out.headers.push_back({"Content-Disposition", "attachment; filename=\"records.csv\""});
    return out;
}

WebReply reportReply(const std::string& name) {
    std::string body;
    if (!reportFile(settings.recordsPath, settings.reportDir, name, body))
        return plainReply(404, "no report or log of the ledger is named so");
    const bool log = name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
    return reply(200, log ? TEXT_TYPE : JSON_TYPE, body);
}

WebReply routed(const WebRequest& request, const Target& target) {
    const std::string& path = target.path;
    if (path == "/") return pageReply(stationPageHtml());
    if (path == "/page.js") return reply(200, "text/javascript; charset=utf-8", stationPageScript());
    if (path == "/unit.js") return reply(200, "text/javascript; charset=utf-8", unitPageScript());
    if (path == "/api/station") return reply(200, JSON_TYPE, stationSnapshot());
    if (path == "/api/events") {
        WebReply out;
        out.eventStream = true;
        out.lastEventId = request.lastEventId;
        return out;
    }
    const bool unitPage = path.compare(0, UNIT_PATH.size(), UNIT_PATH) == 0;
    const bool recordPath = unitPage || path == "/api/records" || path == "/records.csv" ||
                            path.compare(0, REPORT_PATH.size(), REPORT_PATH) == 0;
    if (!recordPath) return plainReply(404, "no such page");
    if (settings.recordsPath.empty()) return plainReply(404, "the station keeps no ledger: start it with --records FILE");
    if (unitPage) {
        if (!unitSerialValid(path.substr(UNIT_PATH.size()))) return plainReply(404, "no unit is named so: ZR-XXXXXXXX");
        return pageReply(unitPageHtml());
    }
    if (path == "/api/records") return recordsReply(target);
    if (path == "/records.csv") return csvReply();
    return reportReply(path.substr(REPORT_PATH.size()));
}

}  // namespace

void setWebSettings(const WebSettings& webSettings) { settings = webSettings; }

WebReply plainReply(int status, const std::string& reason) { return reply(status, TEXT_TYPE, reason + "\n"); }

WebReply answerRequest(const WebRequest& request) {
    WebReply refusal;
    if (!hostAccepted(request, refusal)) return refusal;
    const Target target = targetOf(request.target);
    if (trickyPath(target.path)) return plainReply(404, "no such page");
    if (!admitted(request, target, refusal)) return refusal;
    WebReply out = routed(request, target);
    out.headers.push_back({"Cache-Control", "no-store"});
    return out;
}
