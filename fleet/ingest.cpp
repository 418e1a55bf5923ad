/*
 * Takes a station's batch of ledger lines into the database, each line held once however often it
 * is sent. readBatch checks the whole body and sorts its lines into two JSON arrays before a
 * transaction is opened; ingestBatch then finds the station by its token and gives each array to
 * one SQL statement. The statements themselves skip what is held already and count what is new, so
 * a batch sent again does no harm. The other servers are told in the same transaction.
 */
#include "fleet/ingest.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "fleet/database.h"
#include "fleet/station_tokens.h"
#include "records/utc_time.h"

namespace {

using nlohmann::json;

// Atomic because the thread that starts the server sets it while answering threads may read it;
// ingestBatch reads it once for a batch, so the batch's ended lines are treated alike.
std::atomic<bool> mesOutbox{false};

// A started line: a new attempt, or the start of one whose end came first
// (the end stays its newest line, and it makes no new arrival).
const Statement HOLD_STARTED = {"hold_started", R"sql(
WITH held AS (
  INSERT INTO attempts AS a (attempt, arrival, station, serial, package_sha256, started_at, slot, operator,
                             started, last_change, change_xact)
  SELECT l->>'attempt', n, $2, l->>'serial', l->'package'->>'sha256', (l->>'start')::timestamptz,
         l->>'slot', l->>'operator', l, n, pg_current_xact_id()
  FROM (SELECT l, nextval('attempts_arrival_seq') AS n FROM jsonb_array_elements($1::jsonb) AS e(l)) AS lines
  ON CONFLICT (attempt) DO UPDATE SET started = EXCLUDED.started WHERE a.started IS NULL
  RETURNING a.last_change
)
SELECT count(*), coalesce(max(last_change), 0) FROM held)sql"};

// An ended line: its columns replace those of the start; with the MES on, its outbox row.
const Statement HOLD_ENDED = {"hold_ended", R"sql(
WITH held AS (
  INSERT INTO attempts AS a (attempt, arrival, station, serial, package_sha256, started_at, ended_at, result,
                             slot, operator, ended, last_change, change_xact)
  SELECT l->>'attempt', n, $2, l->>'serial', l->'package'->>'sha256', (l->>'start')::timestamptz,
         (l->>'end')::timestamptz, l->>'result', l->>'slot', l->>'operator', l, n, pg_current_xact_id()
  FROM (SELECT l, nextval('attempts_arrival_seq') AS n FROM jsonb_array_elements($1::jsonb) AS e(l)) AS lines
  ON CONFLICT (attempt) DO UPDATE SET serial = EXCLUDED.serial, package_sha256 = EXCLUDED.package_sha256,
    started_at = EXCLUDED.started_at, ended_at = EXCLUDED.ended_at, result = EXCLUDED.result,
    slot = EXCLUDED.slot, operator = EXCLUDED.operator, ended = EXCLUDED.ended, last_change = EXCLUDED.last_change,
    change_xact = EXCLUDED.change_xact
  WHERE a.ended IS NULL
  RETURNING a.attempt, a.station, a.ended, a.last_change
), outbox AS (
  INSERT INTO mes_outbox (attempt, body)
  SELECT attempt, (ended || jsonb_build_object('station', station))::text FROM held WHERE $3 ORDER BY last_change
)
SELECT count(*), coalesce(max(last_change), 0) FROM held)sql"};

// The function and not the NOTIFY statement, because NOTIFY takes no parameters.
const Statement TELL_SERVERS = {"tell_servers", "SELECT pg_notify($1, $2)"};

// A batch read and checked: its lines of each kind as JSON arrays, each
// (attempt, kind) once; a line repeated within the batch is known.
struct Batch {
    // Each opens with its bracket, so a size above 1 means an element is in and a comma is due:
    // "[", "[A", "[A,B", and readBatch closes it to "[A,B]". An empty kind gives "[]", which the
    // statements count as 0 rows.
    std::string started = "[", ended = "[";
    size_t lines = 0, repeated = 0;
    size_t badLine = 0;
    std::string error;
};

bool isText(const json& record, const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string();
}

// The type is tested first: get_ref throws on a value that is not a string, and operator[] on a
// const object needs the key to be there.
bool isTime(const json& record, const char* name) {
    return isText(record, name) && isUtcTimeText(record[name].get_ref<const std::string&>());
}

// PostgreSQL's text and jsonb hold no NUL character.
bool holdsNul(const json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (!value.is_structured()) return false;
    for (const auto& item : value.items())
        if (item.key().find('\0') != std::string::npos || holdsNul(item.value())) return true;
    return false;
}

// Why `record` is no ledger line; "" when it is one.
std::string notALedgerLine(const json& record) {
    // The order matters: each test lets the next one read its field, and a failed parse arrives
    // here as a discarded value, not as an exception.
    if (record.is_discarded()) return "not JSON";
    if (!record.is_object() || !isText(record, "record")) return "not a ledger record (no \"record\")";
    const std::string& kind = record["record"].get_ref<const std::string&>();
    if (kind != "started" && kind != "ended") return "\"record\" is neither \"started\" nor \"ended\"";
    // The attempt is what both statements recognise a held line by, so an empty one would make
    // unrelated lines look like the same attempt.
    if (!isText(record, "attempt") || record["attempt"].get_ref<const std::string&>().empty())
        return "no \"attempt\"";
    if (!isText(record, "serial")) return "no \"serial\"";
    if (!isTime(record, "start")) return "\"start\" is not a time as the ledger writes it";
    if (kind == "ended" && !isTime(record, "end")) return "\"end\" is not a time as the ledger writes it";
    if (kind == "ended" && !isText(record, "result")) return "no \"result\"";
    if (holdsNul(record)) return "a NUL character, which the database cannot hold";
    return "";
}

void addTo(std::string& array, const std::string& line) {
    if (array.size() > 1) array += ',';
    array += line;
}

Batch readBatch(const std::string& body) {
    Batch batch;
    std::unordered_set<std::string> seen;
    size_t number = 0;
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find('\n', at);
        if (end == std::string::npos) end = body.size();
        const std::string line = body.substr(at, end - at);
        at = end + 1;
        // Blank lines are counted too, so that the number reported is the line's place in the body
        // as sent.
        ++number;
        if (line.empty() || line == "\r") continue;
        const json record = json::parse(line, nullptr, false);
        batch.error = notALedgerLine(record);
        if (!batch.error.empty()) {
            // The arrays are left unclosed here; ingestBatch looks at badLine before it uses them.
            batch.badLine = number;
            return batch;
        }
        ++batch.lines;
        const std::string& kind = record["record"].get_ref<const std::string&>();
        // The key is kind and attempt, so a start and an end of one attempt both go in. A second
        // line with the same key must stay out: PostgreSQL refuses an ON CONFLICT DO UPDATE that
        // meets the same row twice in one statement. The first of them is kept.
        if (!seen.insert(kind + '\n' + record["attempt"].get<std::string>()).second) {
            ++batch.repeated;
            continue;
        }
        addTo(kind == "started" ? batch.started : batch.ended, line);
    }
    batch.started += ']';
    batch.ended += ']';
    return batch;
}

}  // namespace

void setMesOutbox(bool on) { mesOutbox = on; }

bool mesOutboxOn() { return mesOutbox; }

IngestOutcome ingestBatch(const std::string& token, const std::string& body) {
    IngestOutcome out;
    const Batch batch = readBatch(body);
    const std::string hash = tokenHash(token);
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            // Starts from a blank outcome, so nothing is left over should this function be run
            // more than once.
            out = IngestOutcome();
            const std::string station = token.empty() ? "" : stationHeardFrom(tx, hash);
            // The token is judged before the bad line, so a sender without a valid one learns
            // nothing about its body.
            if (station.empty()) {
                out.result = IngestResult::UnknownToken;
                return false;
            }
            if (batch.badLine) {
                out.result = IngestResult::NotALedgerLine;
                out.line = batch.badLine;
                out.error = "line " + std::to_string(batch.badLine) + ": " + batch.error;
                // The station was heard from, though nothing of its batch is kept.
                return true;
            }
            // Row 0 is there even for an empty array, as count and coalesce(max) give one row.
            // Starts go first, so an attempt whose start and end share a batch is inserted and
            // then updated, and counts as two accepted lines.
            const pqxx::row started = runStatement(tx, HOLD_STARTED, batch.started, station)[0];
            const pqxx::row ended = runStatement(tx, HOLD_ENDED, batch.ended, station, mesOutbox.load())[0];
            out.accepted = started[0].as<size_t>() + ended[0].as<size_t>();
            // Lines repeated in the batch count in batch.lines but not in accepted: of 5 lines,
            // with 1 repeated and 1 held before, 3 are accepted and 2 known.
            out.known = batch.lines - out.accepted;
            const long long newest = std::max(started[1].as<long long>(), ended[1].as<long long>());
            // PostgreSQL delivers a notification only once its transaction commits, so a listener
            // that then looks finds the rows. A batch with nothing new tells nobody.
            if (out.accepted > 0) runStatement(tx, TELL_SERVERS, RECORDS_CHANNEL, std::to_string(newest));
            out.result = IngestResult::Held;
            return true;
        },
        out.error);
    // These come last because the function above may have set Held already when the commit fails.
    if (outcome == DatabaseOutcome::Away) out.result = IngestResult::DatabaseAway;
    if (outcome == DatabaseOutcome::Failed) out.result = IngestResult::Failed;
    return out;
}
