#include "web/web_routes.h"

#include "http/http_access.h"
#include "http/request_target.h"
#include "web/ledger_pages.h"
#include "web/page_files.h"
#include "web/station_feed.h"

namespace {

WebSettings settings;

const char* const JSON_TYPE = "application/json";
const char* const TEXT_TYPE = "text/plain; charset=utf-8";
const std::string UNIT_PATH = "/units/";
const std::string REPORT_PATH = "/reports/";
// The cookie that carries the token, and the realm a 401 names.
const char* const TOKEN_COOKIE = "zr48_token";
const char* const REALM = "zr48-update";

// A reply sent in pieces as `pieces` makes them.
HttpReply piecesReply(const char* type, BodyPieces pieces) {
    HttpReply out = bodyReply(200, type, "");
    out.pieces = std::move(pieces);
    return out;
}

HttpReply recordsReply(const Target& target) {
    BodyPieces pieces;
    std::string error;
    if (!recordsJson(settings.recordsPath, settings.reportDir, queryValue(target, "serial"),
                     queryValue(target, "since"), queryValue(target, "limit"), pieces, error))
        return plainReply(400, error);
    return piecesReply(JSON_TYPE, std::move(pieces));
}

// The pages run their own scripts only, and no other site frames them.
HttpReply pageReply(std::string html) {
    HttpReply out = bodyReply(200, "text/html; charset=utf-8", std::move(html));
    out.headers.push_back({"Content-Security-Policy",
                           "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'"});
    return out;
}

HttpReply csvReply() {
    BodyPieces pieces;
    std::string error;
    if (!recordsCsv(settings.recordsPath, pieces, error)) return plainReply(404, error);
    HttpReply out = piecesReply("text/csv; charset=utf-8", std::move(pieces));
    out.headers.push_back({"Content-Disposition", "attachment; filename=\"records.csv\""});
    return out;
}

HttpReply reportReply(const std::string& name) {
    std::string body;
    if (!reportFile(settings.recordsPath, settings.reportDir, name, body))
        return plainReply(404, "no report or log of the ledger is named so");
    const bool log = name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
    return bodyReply(200, log ? TEXT_TYPE : JSON_TYPE, body);
}

HttpReply routed(const HttpRequest& request, const Target& target) {
    const std::string& path = target.path;
    if (path == "/") return pageReply(stationPageHtml());
    if (path == "/page.js") return bodyReply(200, "text/javascript; charset=utf-8", stationPageScript());
    if (path == "/unit.js") return bodyReply(200, "text/javascript; charset=utf-8", unitPageScript());
    if (path == "/api/station") return bodyReply(200, JSON_TYPE, stationSnapshot());
    if (path == "/api/events") {
        HttpReply out;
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

HttpReply answerRequest(const HttpRequest& request) {
    const PageAccess access{settings.token, TOKEN_COOKIE, REALM, false, settings.hostNames, settings.anyHost};
    const Target target = targetOf(request.target);
    HttpReply refusal;
    if (!pageAdmitted(request, target, access, refusal)) return refusal;
    HttpReply out = routed(request, target);
    out.headers.push_back({"Cache-Control", "no-store"});
    return out;
}
