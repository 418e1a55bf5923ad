/*
 * Gives the fleet tests a migrated database and ledger text to send. SetUp points the fleet code
 * at the fixture's own PostgreSQL server first, because migrateSchema is told of no database and
 * works on the one set. Lines from madeLine end in a newline, so tests join them into a batch with
 * plain +, and ledgerLines cuts such text up again.
 */
#include "fleet/fleet_store.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "fleet/database.h"
#include "fleet/schema.h"
#include "fleet/station_tokens.h"
#include "records/json_text.h"
#include "records/utc_time.h"

void FleetStore::SetUp() {
    ASSERT_TRUE(server.ready()) << server.error();
    setDatabase(server.connection());
    std::string error;
    ASSERT_TRUE(migrateSchema(error)) << error;
}

std::string FleetStore::station(const std::string& name) {
    std::string token, error;
    EXPECT_EQ(addStation(name, token, error), StationChange::Done) << error;
    return token;
}

std::string madeLine(const MadeLine& line) {
    // A default WallTime counts as not set, and the start is then reckoned back from now: startAgo
    // 60 gives an attempt that ended 50 seconds ago.
    const WallTime start = line.start != WallTime() ? line.start
                                                    : std::chrono::system_clock::now() - std::chrono::seconds(line.startAgo);
    nlohmann::ordered_json record = {{"record", line.record},
                                     {"attempt", line.attempt},
                                     {"serial", line.serial},
                                     {"port", "/dev/ttyUSB0"},
                                     {"slot", line.slot},
                                     {"host", "station-pc"},
                                     {"start", utcTimeText(start)}};
    if (std::string(line.record) == "ended") {
        record["end"] = utcTimeText(start + std::chrono::seconds(10));
        record["durationSeconds"] = 10.0;
        record["result"] = line.result;
        record["exitCode"] = line.result == "failed" ? 5 : 0;
    }
    record["package"] = {{"software", "3.2"}, {"bootloader", "1.4"}, {"sha256", line.package}};
    // Whether an error is listed follows from line.error alone, not from the result.
    if (std::string(line.record) == "ended")
        record["errors"] = line.error.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json{line.error};
    return jsonText(record) + "\n";
}

std::vector<std::string> ledgerLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end + 1 - at));
        at = end + 1;
    }
    return lines;
}
