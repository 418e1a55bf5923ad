/*
 * Turns a request that the HTTP layer has read into a reply. The ingest path is judged by its
 * station's token alone; another POST gets a 405, and what is left must come from a station asking
 * about a unit or pass the page's rules before routed hands it to a query, the CSV, the event
 * stream or a built-in page. The queries and the ingest give back an outcome, not a status, and
 * the reply functions here choose the status for it.
 */
#include "fleet/fleet_routes.h"

#include <memory>

#include "fleet/database.h"
#include "fleet/fleet_queries.h"
#include "fleet/ingest.h"
#include "fleet/page_files.h"
#include "fleet/station_tokens.h"
#include "http/request_target.h"
#include "records/json_text.h"

namespace {

// Read without a lock by the threads that answer, so it may be written only while none of them
// runs; serve in main.cpp sets it before it starts the server.
PageAccess access;

const char* const JSON_TYPE = "application/json";
const std::string UNIT_API = "/api/units/";
const std::string UNIT_PAGE = "/units/";
// A station that was told 503 sends again after about this long.
const char* const RETRY_AFTER_SECONDS = "5";

HttpReply jsonReply(int status, const nlohmann::ordered_json& body) { return bodyReply(status, JSON_TYPE, jsonText(body)); }

HttpReply awayReply() {
    HttpReply out = plainReply(503, "the database is away; send again later");
    out.headers.push_back({"Retry-After", RETRY_AFTER_SECONDS});
    return out;
}

HttpReply queryReply(const QueryAnswer& answer) {
    switch (answer.result) {
        case QueryResult::Done:
            return bodyReply(200, JSON_TYPE, answer.json);
        case QueryResult::BadRequest:
            return plainReply(400, answer.error);
        case QueryResult::Away:
            return awayReply();
        // Leaves the switch for the 500 below. With no default label, a compiler that checks enum
        // switches can point here when a result is added.
        case QueryResult::Failed:
            break;
    }
    return plainReply(500, "the database refused the query: " + answer.error);
}

// "application/x-ndjson", also with parameters ("; charset=utf-8").
bool isIngestType(const std::string& contentType) {
    // "Application/X-NDJSON ; charset=utf-8" becomes "application/x-ndjson " here, and the next
    // line takes off the last space. With no semicolon, find gives npos and the whole text stays.
    const std::string type = lowerCase(contentType.substr(0, contentType.find(';')));
    // For a type that is empty or all spaces, npos + 1 wraps to 0, so "" is compared and does not
    // match.
    return type.substr(0, type.find_last_not_of(' ') + 1) == INGEST_TYPE;
}

HttpReply ingestReply(const HttpRequest& request) {
    if (request.method != "POST") {
        HttpReply out = plainReply(405, "stations POST their ledger lines here");
        out.headers.push_back({"Allow", "POST"});
        return out;
    }
    const std::string token = bearerToken(request.authorization);
    // Made ahead because two paths return it: a request without a token, and a token the database
    // does not know. HTTP wants a WWW-Authenticate header with a 401.
    HttpReply unknown = jsonReply(401, {{"error", "no station has this token"}});
    unknown.headers.push_back({"WWW-Authenticate", std::string("Bearer realm=\"") + FLEET_REALM + "\""});
    if (token.empty()) return unknown;
    if (!isIngestType(request.contentType))
        return jsonReply(415, {{"error", std::string("a batch is ") + INGEST_TYPE + ": the ledger's lines as written"}});
    const IngestOutcome out = ingestBatch(token, request.body);
    switch (out.result) {
        case IngestResult::Held:
            return jsonReply(200, {{"accepted", out.accepted}, {"known", out.known}});
        case IngestResult::NotALedgerLine:
            return jsonReply(400, {{"error", out.error}, {"line", out.line}});
        case IngestResult::UnknownToken:
            return unknown;
        case IngestResult::DatabaseAway:
            return awayReply();
        case IngestResult::Failed:
            break;
    }
    return jsonReply(500, {{"error", "the database refused the batch: " + out.error}});
}

HttpReply recordsReply(const Target& target) {
    // The values go on as text, unchecked; recordsAnswer judges them, and one it does not take
    // comes back as BadRequest, so as a 400.
    RecordsFilter filter;
    filter.serial = queryValue(target, "serial");
    filter.station = queryValue(target, "station");
    filter.result = queryValue(target, "result");
    filter.since = queryValue(target, "since");
    filter.until = queryValue(target, "until");
    filter.limit = queryValue(target, "limit");
    filter.after = queryValue(target, "after");
    return queryReply(recordsAnswer(filter));
}

HttpReply csvReply(const Target& target) {
    // Shared, because the rows are read after this function has returned: the reply's pieces
    // function keeps the state alive, and its copies go on from the same last row.
    auto csv = std::make_shared<FleetCsv>();
    std::string error;
    // The filters are checked before the reply is made: once pieces are being sent the status is
    // 200 and can no longer become a 400.
    if (startFleetCsv(*csv, queryValue(target, "since"), queryValue(target, "until"), queryValue(target, "station"),
                      error) != QueryResult::Done)
        return plainReply(400, error);
    HttpReply out = bodyReply(200, "text/csv; charset=utf-8", "");
    out.pieces = [csv](std::string& piece) { return nextFleetCsvPiece(*csv, piece); };
    out.headers.push_back({"Content-Disposition", "attachment; filename=\"fleet-records.csv\""});
    return out;
}

HttpReply eventsReply(const HttpRequest& request) {
    HttpReply out;
    out.eventStream = true;
    // The id a reconnecting browser names as the last event it saw; without it the stream could
    // not go on from there.
    out.lastEventId = request.lastEventId;
    return out;
}

// The factory's page and a unit's page, built into the program from fleet/page/.
struct PageFile {
    const char* path;
    const char* type;
    std::string (*content)();
};
const char* const HTML_TYPE = "text/html; charset=utf-8";
const char* const SCRIPT_TYPE = "text/javascript; charset=utf-8";
// Paths are matched whole, and no file is opened by a name from the request. "/units/" is the
// entry that routed asks for on behalf of each unit's page.
const PageFile PAGE_FILES[] = {
    {"/", HTML_TYPE, fleetPageHtml},
    {"/units/", HTML_TYPE, fleetUnitPageHtml},
    {"/factory.js", SCRIPT_TYPE, fleetPageScript},
    {"/unit.js", SCRIPT_TYPE, fleetUnitPageScript},
    {"/common.js", SCRIPT_TYPE, fleetCommonScript},
    {"/fleet.css", "text/css; charset=utf-8", fleetPageStyle},
};

HttpReply pageFileReply(const std::string& path) {
    for (const PageFile& file : PAGE_FILES)
        if (path == file.path) {
            HttpReply out = bodyReply(200, file.type, file.content());
            // Scripts come from this server alone and inline ones do not run, while inline styles
            // do; frame-ancestors keeps other pages from framing this one.
            out.headers.push_back({"Content-Security-Policy",
                                   "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'"});
            return out;
        }
    return plainReply(404, "no page or API is here");
}

HttpReply routed(const HttpRequest& request, const Target& target) {
    const std::string& path = target.path;
    if (path == "/api/stations") return queryReply(stationsAnswer());
    if (path == "/api/factory") return queryReply(factoryAnswer());
    if (path == "/api/records") return recordsReply(target);
    if (path == "/records.csv") return csvReply(target);
    if (path == "/api/events") return eventsReply(request);
    // The serial is decoded after the prefix is cut off, so an escaped slash belongs to it:
    // "/api/units/AB%2F12" asks for "AB/12".
    if (path.compare(0, UNIT_API.size(), UNIT_API) == 0)
        return queryReply(unitAnswer(percentDecoded(path.substr(UNIT_API.size())), queryValue(target, "package")));
    // A unit's page is one page whatever the serial; its script asks the API.
    if (path.compare(0, UNIT_PAGE.size(), UNIT_PAGE) == 0) return pageFileReply(UNIT_PAGE);
    return pageFileReply(path);
}

// A station asks about a unit before it updates it, with its own token: the
// viewer's token is the browsers', which a station does not hold.
bool stationAsks(const HttpRequest& request, const Target& target) {
    // A station's token opens the unit answers and nothing else of the read API.
    if (target.path.compare(0, UNIT_API.size(), UNIT_API) != 0) return false;
    const std::string token = bearerToken(request.authorization);
    if (token.empty()) return false;
    std::string station, error;
    // If the database is away, station stays empty and the answer is false; the viewer's rules
    // then decide.
    inTransaction(
        [&](pqxx::work& tx) {
            station = stationHeardFrom(tx, tokenHash(token));
            return true;
        },
        error);
    return !station.empty();
}

}  // namespace

void setFleetAccess(const PageAccess& given) { access = given; }

HttpReply answerFleetRequest(const HttpRequest& request) {
    const Target target = targetOf(request.target);
    // A station's own token stands for it; the page's Host and viewer rules are the browsers'.
    if (target.path == "/api/ingest") return ingestReply(request);
    // The ingest path has been answered above, so a POST that gets here is for a path that takes
    // none.
    if (request.method == "POST") {
        HttpReply out = plainReply(405, "only /api/ingest takes a POST");
        out.headers.push_back({"Allow", "GET, HEAD"});
        return out;
    }
    HttpReply refusal;
    // A station's token is tried first, and when it holds, pageAdmitted is not called; otherwise
    // pageAdmitted fills in the refusal that is sent.
    if (!stationAsks(request, target) && !pageAdmitted(request, target, access, refusal)) return refusal;
    HttpReply out = routed(request, target);
    // The answers change as batches come in, so a browser or proxy must not keep one and show it
    // later.
    out.headers.push_back({"Cache-Control", "no-store"});
    return out;
}
