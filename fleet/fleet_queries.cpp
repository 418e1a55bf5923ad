/*
 * Answers the read API's questions from the attempts and stations tables, as JSON text or as CSV
 * in pieces. An answer function checks what the client sent before it opens a transaction, runs
 * one statement in it and turns the database's outcome into a QueryResult. The record pages and
 * the CSV both go on from the last row's sort key and attempt id instead of an offset, so rows
 * arriving in between do not shift the place. A FleetCsv carries that place from call to call:
 * startFleetCsv sets its filters first, then nextFleetCsvPiece is called until it returns false.
 */
#include "fleet/fleet_queries.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fleet/database.h"
#include "fleet/ingest.h"
#include "records/json_text.h"
#include "records/ledger_export.h"
#include "records/utc_time.h"

namespace {

using Json = nlohmann::ordered_json;

// Rows of the CSV read at a time: a piece of some 64 KiB.
constexpr int CSV_ROWS_A_PIECE = 200;

// The newest pass of the unit (with the package, when one is given), and how many attempts it has had.
const Statement UNIT = {"unit", R"sql(
SELECT (SELECT count(*) FROM attempts WHERE serial = $1), utc_text(p.ended_at), p.station, p.slot
FROM (SELECT 1) AS one LEFT JOIN LATERAL (
  SELECT ended_at, station, slot FROM attempts
  WHERE serial = $1 AND result = 'passed' AND ($2 = '' OR package_sha256 = $2)
  ORDER BY ended_at DESC LIMIT 1) AS p ON true)sql"};

// The sort key of a record, to the microsecond, for the cursors.
#define SORT_KEY "coalesce(ended_at, started_at)"
// Microseconds are the full precision of a timestamptz, so the text casts back to exactly the same
// instant. With fewer digits a page could repeat or skip the rows that share the shortened time.
#define KEY_TEXT "to_char(" SORT_KEY " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')"

// An empty parameter switches its condition off. The casts go through nullif because
// ''::timestamptz is an error while a NULL casts quietly. The attempt id breaks ties between equal
// times, in the order as in the cursor's comparison; the two must stay alike, or records with the
// same time get lost between pages. An attempt that has not ended is shown by its started record.
const Statement RECORDS = {"records",
    "SELECT (coalesce(ended, started) || jsonb_build_object('station', station))::text, " KEY_TEXT ", attempt "
    "FROM attempts "
    "WHERE ($1 = '' OR serial = $1) AND ($2 = '' OR station = $2) AND ($3 = '' OR result = $3) "
    "AND (nullif($4, '') IS NULL OR " SORT_KEY " >= nullif($4, '')::timestamptz) "
    "AND (nullif($5, '') IS NULL OR " SORT_KEY " < nullif($5, '')::timestamptz) "
    "AND (nullif($6, '') IS NULL OR (" SORT_KEY ", attempt) < (nullif($6, '')::timestamptz, $7)) "
    "ORDER BY " SORT_KEY " DESC, attempt DESC LIMIT $8"};

// The same scheme as RECORDS in the other direction: oldest first, so the cursor compares with >
// instead of <. Attempts without an ended record are left out.
const Statement CSV_ROWS = {"csv_rows",
    "SELECT station, ended::text, " KEY_TEXT ", attempt FROM attempts "
    "WHERE ended IS NOT NULL AND ($1 = '' OR station = $1) "
    "AND (nullif($2, '') IS NULL OR " SORT_KEY " >= nullif($2, '')::timestamptz) "
    "AND (nullif($3, '') IS NULL OR " SORT_KEY " < nullif($3, '')::timestamptz) "
    "AND (nullif($4, '') IS NULL OR (" SORT_KEY ", attempt) > (nullif($4, '')::timestamptz, $5)) "
    "ORDER BY " SORT_KEY ", attempt LIMIT $6"};

// The results of an attempt that ended on a unit: what a station's counters and the factory's hours count.
#define FINISHED "('passed', 'failed', 'not due', 'declined')"

// The time limit stands in the join's ON, not in a WHERE, so a station without recent attempts
// keeps its row with zero counts. The limit is the earlier of midnight and an hour ago, because
// the hourly count reaches back past midnight: at 00:20 it is 23:20 of the day before, at 15:00 it
// is 00:00. A station never heard from has a NULL last_seen, which coalesce turns into not online.
const Statement STATIONS = {"stations",
    "SELECT s.name, utc_text(s.last_seen), coalesce(s.last_seen > now() - make_interval(secs => $1), false), "
    "count(*) FILTER (WHERE a.result = 'passed' AND a.ended_at >= date_trunc('day', now())), "
    "count(*) FILTER (WHERE a.result = 'failed' AND a.ended_at >= date_trunc('day', now())), "
    "count(*) FILTER (WHERE a.result = 'not due' AND a.ended_at >= date_trunc('day', now())), "
    "count(*) FILTER (WHERE a.result = 'declined' AND a.ended_at >= date_trunc('day', now())), "
    "count(*) FILTER (WHERE a.result IN " FINISHED " AND a.ended_at > now() - interval '1 hour') "
    "FROM stations AS s LEFT JOIN attempts AS a ON a.station = s.name AND a.ended_at IS NOT NULL "
    "AND " SORT_KEY " >= least(date_trunc('day', now()), now() - interval '1 hour') "
    "GROUP BY s.name, s.last_seen ORDER BY s.name"};

// Yield: a unit's first attempt of the day at a station that tried to update it (passed, failed or was
// cut off); it passed the first time when that one passed.
const Statement FACTORY = {"factory", R"sql(
WITH week AS (
  SELECT * FROM attempts
  WHERE ended_at IS NOT NULL AND coalesce(ended_at, started_at) >= date_trunc('day', now()) - interval '6 days'
), tries AS (
  SELECT station, serial, date_trunc('day', started_at) AS day, result,
         row_number() OVER (PARTITION BY station, serial, date_trunc('day', started_at)
                            ORDER BY started_at, attempt) AS nth
  FROM week WHERE result IN ('passed', 'failed', 'interrupted')
), yield AS (
  SELECT to_char(day, 'YYYY-MM-DD') AS day, station, count(*) AS units,
         count(*) FILTER (WHERE result = 'passed') AS first_pass
  FROM tries WHERE nth = 1 GROUP BY day, station
), failures AS (
  SELECT coalesce(ended->'errors'->>0, '') AS reason, count(*) AS n FROM week WHERE result = 'failed'
  GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 10
), hours AS (
  SELECT generate_series(date_trunc('hour', now()) - interval '23 hours', date_trunc('hour', now()),
                         interval '1 hour') AS h
), hourly AS (
  SELECT h, count(w.attempt) AS n FROM hours
  LEFT JOIN week AS w ON w.ended_at >= h AND w.ended_at < h + interval '1 hour' AND w.result IN )sql" FINISHED R"sql(
  GROUP BY h
)
SELECT jsonb_build_object(
  'yield', coalesce((SELECT jsonb_agg(jsonb_build_object('day', day, 'station', station, 'units', units,
                                                         'firstPass', first_pass) ORDER BY day, station)
                     FROM yield), '[]'),
  'failures', coalesce((SELECT jsonb_agg(jsonb_build_object('reason', reason, 'count', n) ORDER BY n DESC, reason)
                        FROM failures), '[]'),
  'hourly', (SELECT jsonb_agg(jsonb_build_object('hour', to_char(h, 'YYYY-MM-DD"T"HH24:00:00"Z"'), 'finished', n)
                              ORDER BY h) FROM hourly),
  'mes', jsonb_build_object('enabled', $1::boolean, 'waiting', (SELECT count(*) FROM mes_outbox),
                            'lastError', (SELECT last_error FROM mes_outbox WHERE last_error IS NOT NULL
                                          ORDER BY id LIMIT 1)))::text)sql"};

QueryResult resultOf(DatabaseOutcome outcome) {
    return outcome == DatabaseOutcome::Done ? QueryResult::Done
           : outcome == DatabaseOutcome::Away ? QueryResult::Away
                                              : QueryResult::Failed;
}

// The JSON goes along whatever the outcome, holding what the transaction's body had built so far,
// so it counts only when the result is Done.
QueryAnswer answered(DatabaseOutcome outcome, std::string json, std::string error) {
    return {resultOf(outcome), std::move(json), std::move(error)};
}

// For input found wrong before the database is asked.
QueryAnswer refused(const std::string& error) { return {QueryResult::BadRequest, "", error}; }

// Keeps a missing value apart from an empty one: SQL's NULL becomes JSON's null, not "".
Json textOrNull(const pqxx::field& field) { return field.is_null() ? Json(nullptr) : Json(field.c_str()); }

// A since or until as PostgreSQL reads it: a day is its midnight, and an until
// day takes in the whole day; "" stays "". False when it is neither form.
bool timeBound(const std::string& given, bool until, std::string& bound) {
    if (given.empty() || isUtcTimeText(given)) {
        bound = given;
        return true;
    }
    if (!isSinceDate(given)) return false;
    // PostgreSQL reads 24:00 as the next day's midnight. As the statements compare with <, an
    // until of 2027-01-02 becomes 2027-01-02T24:00:00Z and still takes in a record of
    // 23:59:59.999999 that day.
    bound = given + (until ? "T24:00:00Z" : "T00:00:00Z");
    return true;
}

// A cursor: the last entry's sort key and attempt id, as hex digits (opaque, and safe in a URL).
std::string cursorOf(const std::string& key, const std::string& attempt) {
    // Each byte gives two digits, '2' (0x32) becoming "32" and the line break between key and
    // attempt "0a". The loop takes unsigned char because a negative char would index outside
    // DIGITS.
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : key + '\n' + attempt) {
        text += DIGITS[c >> 4];
        text += DIGITS[c & 15];
    }
    return text;
}

// Undoes cursorOf, and returns false for text that cannot have come from it. A cursor holds only a
// place, not the filters, so a client has to send the same filters again with it.
bool readCursor(const std::string& cursor, std::string& key, std::string& attempt) {
    if (cursor.size() % 2) return false;
    std::string text;
    for (size_t i = 0; i < cursor.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = cursor.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        // strtol stops at the first character that is no hex digit, so a pair such as "3g" ends
        // early and is refused.
        if (end != pair.c_str() + 2) return false;
        text += char(value);
    }
    // Splits at the first line break; the key has none, so whatever follows belongs to the attempt
    // id.
    const size_t split = text.find('\n');
    if (split == std::string::npos) return false;
    key = text.substr(0, split);
    attempt = text.substr(split + 1);
    // KEY_TEXT writes a fixed form of 27 characters, so a key of another length is no cursor. A
    // change to that form must be made here too.
    return key.size() == std::string("2027-01-02T13:00:00.000000Z").size();
}

bool pageSize(const std::string& given, size_t& size) {
    if (given.empty()) {
        size = DEFAULT_RECORDS_PAGE;
        return true;
    }
    // "12x" leaves end at the 'x' and "abc" leaves it at the 'a', so both are refused. A number
    // too big for long comes back as the largest long and fails the upper limit.
    char* end = nullptr;
    const long value = std::strtol(given.c_str(), &end, 10);
    if (*end || value < 1 || value > long(LONGEST_RECORDS_PAGE)) return false;
    size = size_t(value);
    return true;
}

}  // namespace

QueryAnswer unitAnswer(const std::string& serial, const std::string& package) {
    Json out;
    std::string error;
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            // Row 0 is there even for an unknown serial, since UNIT joins onto a one-row SELECT.
            // Such a unit gets passed false, nulls and 0 attempts. The count takes in the unit's
            // attempts with other packages as well.
            const pqxx::row row = runStatement(tx, UNIT, serial, package)[0];
            out = Json{{"serial", serial},
                       {"passed", !row[1].is_null()},
                       {"passedAt", textOrNull(row[1])},
                       {"station", textOrNull(row[2])},
                       {"slot", textOrNull(row[3])},
                       {"attempts", row[0].as<long long>()}};
            return false;
        },
        error);
    return answered(outcome, jsonText(out), error);
}

// Bounds, limit and cursor are parsed first, so a bad one is answered as BadRequest without a
// transaction. Station, serial and result are not checked: a value that matches nothing gives an
// empty page.
QueryAnswer recordsAnswer(const RecordsFilter& filter) {
    std::string since, until, afterKey, afterAttempt;
    size_t limit = 0;
    if (!timeBound(filter.since, false, since)) return refused("since: a day (YYYY-MM-DD) or a UTC time");
    if (!timeBound(filter.until, true, until)) return refused("until: a day (YYYY-MM-DD) or a UTC time");
    if (!pageSize(filter.limit, limit))
        return refused("limit: a number from 1 to " + std::to_string(LONGEST_RECORDS_PAGE));
    if (!filter.after.empty() && !readCursor(filter.after, afterKey, afterAttempt))
        return refused("after: not a cursor of this API");
    std::string json, error;
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            // One more than the page: whether there is a next one.
            const pqxx::result rows = runStatement(tx, RECORDS, filter.serial, filter.station, filter.result, since,
                                                   until, afterKey, afterAttempt, limit + 1);
            json = "{\"records\":[";
            // The rows are JSON text made by PostgreSQL, so they are joined as they are, without
            // parsing. The extra row is not written.
            for (size_t i = 0; i < rows.size() && i < limit; ++i) json += (i ? "," : "") + std::string(rows[i][0].c_str());
            json += "],\"next\":";
            // With a limit of 50 and 51 rows found, the cursor is that of the 50th, rows[49]; the
            // comparison is strict, so the next page begins with the 51st. pageSize lets no limit
            // below 1 through, which keeps limit - 1 within the rows.
            json += rows.size() > limit
                        ? "\"" + cursorOf(rows[limit - 1][1].c_str(), rows[limit - 1][2].c_str()) + "\""
                        : std::string("null");
            json += "}";
            return false;
        },
        error);
    return answered(outcome, json, error);
}

QueryAnswer stationsAnswer() {
    Json stations = Json::array();
    std::string error;
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            // Emptied inside the body as well, so that a run of the body never adds to the
            // stations of an earlier one.
            stations = Json::array();
            for (const auto& row : runStatement(tx, STATIONS, ONLINE_SECONDS))
                stations.push_back({{"name", row[0].c_str()},
                                    {"lastSeen", textOrNull(row[1])},
                                    {"online", row[2].as<bool>()},
                                    {"today",
                                     {{"passed", row[3].as<long long>()},
                                      {"failed", row[4].as<long long>()},
                                      {"notDue", row[5].as<long long>()},
                                      {"declined", row[6].as<long long>()}}},
                                    {"unitsPerHour", row[7].as<long long>()}});
            return false;
        },
        error);
    return answered(outcome, jsonText(Json{{"stations", stations}}), error);
}

QueryAnswer factoryAnswer() {
    std::string json, error;
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            // The database builds the whole document in a single row, and its text is passed on
            // unparsed. The argument only fills the 'enabled' member; the outbox is counted either
            // way.
            json = runStatement(tx, FACTORY, mesOutboxOn())[0][0].c_str();
            return false;
        },
        error);
    return answered(outcome, json, error);
}

// Sets the filters only and leaves the place, headerWritten and done as they are, so each export
// needs a fresh FleetCsv. Done here means that the bounds were accepted; no statement has run yet.
QueryResult startFleetCsv(FleetCsv& csv, const std::string& since, const std::string& until,
                          const std::string& station, std::string& error) {
    if (!timeBound(since, false, csv.since) || !timeBound(until, true, csv.until)) {
        error = "since, until: a day (YYYY-MM-DD) or a UTC time";
        return QueryResult::BadRequest;
    }
    csv.station = station;
    return QueryResult::Done;
}

// Appends to `piece` and returns whether to call again. The last call returns false but may still
// have added rows, or the header alone for an empty export, so the caller has to send the piece
// before it looks at the result.
bool nextFleetCsvPiece(FleetCsv& csv, std::string& piece) {
    if (!csv.headerWritten) {
        std::vector<std::string> header = ledgerCsvHeader();
        // The station is put in front both here and in each row's cells; the two have to change
        // together, or the columns no longer match their headings.
        header.insert(header.begin(), "station");
        piece += csvLine(header);
        csv.headerWritten = true;
    }
    if (csv.done) return false;
    std::string error;
    size_t rows = 0;
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            for (const auto& row : runStatement(tx, CSV_ROWS, csv.station, csv.since, csv.until, csv.afterKey,
                                                csv.afterAttempt, CSV_ROWS_A_PIECE)) {
                // With false as the last argument the parser gives a discarded value for bad JSON
                // instead of throwing.
                std::vector<std::string> cells = ledgerCsvCells(nlohmann::json::parse(row[1].c_str(), nullptr, false));
                cells.insert(cells.begin(), row[0].c_str());
                piece += csvLine(cells);
                // The place moves on with each line written, so the next call's statement starts
                // just above the last row in the piece.
                csv.afterKey = row[2].c_str();
                csv.afterAttempt = row[3].c_str();
                ++rows;
            }
            return false;
        },
        error);
    // A piece with fewer than 200 rows is the last: 450 rows come as 200, 200 and 50. With exactly
    // 400 the second piece is full, so a third call finds nothing and ends the export. An outcome
    // other than Done ends it too.
    csv.done = outcome != DatabaseOutcome::Done || rows < size_t(CSV_ROWS_A_PIECE);
    return !csv.done;
}
