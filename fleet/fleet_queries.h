// The read API's answers, as JSON text, straight from the database: a unit's
// "did it pass with this package, and where", the records newest first in
// keyset pages, the stations and the factory's figures, and the records as
// CSV in pieces. Every day and hour is UTC's, as the ledger's times are.
#pragma once
#include <cstddef>
#include <string>

enum class QueryResult {
    Done,
    BadRequest,   // a parameter this API does not take (error says which)
    Away,         // the database is away
    Failed,
};

struct QueryAnswer {
    QueryResult result = QueryResult::Failed;
    std::string json;
    std::string error;
};

// GET /api/units/SERIAL?package=SHA256: {"serial","passed","passedAt","station","slot","attempts"},
// of the newest pass with that package (any package when `package` is "").
QueryAnswer unitAnswer(const std::string& serial, const std::string& package);

// GET /api/records: filters as the query gives them ("" for none); `since`
// and `until` a day (YYYY-MM-DD, `until` taking in its whole day) or a time
// as the ledger writes it; `after` the `next` of the page before.
struct RecordsFilter {
    std::string serial = "", station = "", result = "", since = "", until = "", after = "";
    std::string limit = "";   // "": DEFAULT_RECORDS_PAGE
};
inline constexpr size_t DEFAULT_RECORDS_PAGE = 100;
inline constexpr size_t LONGEST_RECORDS_PAGE = 1000;
// {"records":[each attempt's ended line, or its started line while it has
// no end, with "station"], "next": the cursor of the next page, or null},
// newest first by end (or start while no end), then by attempt id.
QueryAnswer recordsAnswer(const RecordsFilter& filter);

// GET /api/stations: {"stations":[{"name","lastSeen","online","today":{"passed","failed","notDue","declined"},"unitsPerHour"}]}
QueryAnswer stationsAnswer();
// A station is online while it was heard from within this many seconds.
inline constexpr int ONLINE_SECONDS = 120;

// GET /api/factory: {"yield":[{"day","station","units","firstPass"}] (the last 7 days),
// "failures":[{"reason","count"}] (the week's top 10 by first error line),
// "hourly":[{"hour","finished"}] (the last 24 hours), "mes":{"enabled","waiting","lastError"}}
QueryAnswer factoryAnswer();

// GET /records.csv: the ended attempts as --export-csv writes them, with
// "station" first, oldest first (by end), read some hundred rows at a time.
struct FleetCsv {
    std::string since, until, station;
    std::string afterKey, afterAttempt;   // the last row sent
    bool headerWritten = false;
    bool done = false;
};
// Checks and takes the filters; BadRequest with error when one is not taken.
QueryResult startFleetCsv(FleetCsv& csv, const std::string& since, const std::string& until,
                          const std::string& station, std::string& error);
// Appends the next rows (the header row first) to `piece`; false once the
// last is in. A database that goes away ends the rows there.
bool nextFleetCsvPiece(FleetCsv& csv, std::string& piece);
