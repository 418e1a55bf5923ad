// POST /api/ingest: a station's batch of ledger lines, exactly as its ledger
// holds them, taken in one transaction. Stations send at least once, so a
// line already held (the same attempt, the same kind of record) is "known",
// not an error; a batch with a line that is no ledger line keeps nothing.
#pragma once
#include <cstddef>
#include <string>

enum class IngestResult {
    Held,            // every line is held now: `accepted` new ones, `known` ones held before
    NotALedgerLine,  // line `line` (from 1) is no ledger line; nothing of the batch kept
    UnknownToken,    // no station has this token (never had, or revoked)
    DatabaseAway,    // the station sends again later
    Failed,          // the database refused the batch (error says why)
};

struct IngestOutcome {
    IngestResult result = IngestResult::Failed;
    size_t accepted = 0, known = 0;
    size_t line = 0;
    std::string error;
};

// The batch `body` from the station whose bearer token is `token`. An ended
// line newly held also goes to the MES outbox when that is on; the servers
// on the database are told of the batch (NOTIFY zr48_records).
IngestOutcome ingestBatch(const std::string& token, const std::string& body);

// --mes-url: each newly held ended line is also written to mes_outbox, in the
// ingest's own transaction, for the MES delivery to send.
void setMesOutbox(bool on);
bool mesOutboxOn();

// The channel on which ingest tells every server of new records, its payload
// the arrival number of the newest line.
inline constexpr const char* RECORDS_CHANNEL = "zr48_records";
