// The station's index of the ledger: the same records as --history reads
// (glued ones too), following the file as other stations append to it, and
// read again from the start when the file was replaced or cut.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "package/firmware_package.h"
#include "records/attempt_history.h"
#include "records/ledger_index.h"
#include "station/unit_memory.h"
#include "support/temp_dir.h"

namespace {

// A ledger line as the program writes it ("record" first), of this package.
std::string line(const char* record, const char* attempt, const char* serial, const char* result, const char* end) {
    nlohmann::ordered_json json = {{"record", record}, {"attempt", attempt}, {"serial", serial},
                                   {"start", "2026-12-01T09:00:00.000Z"}};
    if (*end) json["end"] = end;
    if (*result) json["result"] = result;
    json["package"] = {{"sha256", packageSha256()}};
    return json.dump() + "\n";
}

void write(const std::string& path, const std::string& text, std::ios::openmode mode) {
    std::ofstream out(path, std::ios::binary | mode);
    out << text;
}

class LedgerIndexTest : public ::testing::Test {
protected:
    void SetUp() override { resetUnitMemory(false); }
    void TearDown() override { resetUnitMemory(false); }
    void append(const std::string& text) { write(path_, text, std::ios::app); }
    void replace(const std::string& text) { write(path_, text, std::ios::trunc); }
    TempDir dir_;
    std::string path_ = dir_.path() + "/ledger.jsonl";
};

// An older program began a line that was cut short, and glued the next
// append to it: the station's memory takes that record, as --history does.
TEST_F(LedgerIndexTest, TheStationsMemorySeesARecordGluedToACutLineAsTheHistoryDoes) {
    const std::string passed = line("ended", "a1", "ZR-000000A1", "passed", "2026-12-01T10:00:00.000Z");
    replace(line("started", "a1", "ZR-000000A1", "", "") + passed.substr(0, 40) + passed);
    rememberUnitsOfLedger(path_);
    EXPECT_EQ(unitUpdatedAt("ZR-000000A1"), "2026-12-01T10:00:00.000Z");
    std::ifstream ledger(path_, std::ios::binary);
    const HistoryLines history = historyOf("ZR-000000A1", ledger);
    ASSERT_EQ(history.attempts.size(), 1u);
    EXPECT_NE(history.attempts[0].find("  passed  "), std::string::npos) << history.attempts[0];
    EXPECT_EQ(endedRecordPlaces("ZR-000000A1").size(), 1u);
}

// What other stations append is known at the next look; a line still being
// appended waits for its end; a ledger replaced or cut is read again.
TEST_F(LedgerIndexTest, TheIndexFollowsTheLedgerAsItGrowsAndReadsItAgainWhenReplaced) {
    replace(line("ended", "b1", "ZR-000000B1", "passed", "2026-12-01T10:00:00.000Z"));
    rememberUnitsOfLedger(path_);
    EXPECT_EQ(unitUpdatedAt("ZR-000000B2"), "");

    const std::string b2 = line("ended", "b2", "ZR-000000B2", "passed", "2026-12-01T11:00:00.000Z");
    append(b2.substr(0, b2.size() - 10));
    EXPECT_EQ(unitUpdatedAt("ZR-000000B2"), "") << "a line not yet whole";
    append(b2.substr(b2.size() - 10));
    EXPECT_EQ(unitUpdatedAt("ZR-000000B2"), "2026-12-01T11:00:00.000Z");
    append(line("started", "b3", "ZR-000000B1", "", ""));
    EXPECT_EQ(unitUpdatedAt("ZR-000000B1"), "") << "an update begun elsewhere";

    struct Case {
        const char* name;
        std::string text;
        const char* b1;
        const char* b2;
        size_t places;   // every unit's ended records
    } cases[] = {
        {"replaced by a longer ledger of other content",
         line("ended", "c1", "ZR-000000B1", "passed", "2026-12-02T10:00:00.000Z") +
             line("ended", "c2", "ZR-000000C2", "failed", "2026-12-02T10:01:00.000Z") +
             line("ended", "c3", "ZR-000000C3", "failed", "2026-12-02T10:02:00.000Z"),
         "2026-12-02T10:00:00.000Z", "", 3},
        {"cut to its first line", line("ended", "c1", "ZR-000000B1", "passed", "2026-12-02T10:00:00.000Z"),
         "2026-12-02T10:00:00.000Z", "", 1},
        {"emptied", "", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replace(c.text);
        EXPECT_EQ(unitUpdatedAt("ZR-000000B1"), c.b1);
        EXPECT_EQ(unitUpdatedAt("ZR-000000B2"), c.b2);
        EXPECT_EQ(endedRecordPlaces("").size(), c.places);
    }
}

// The station's own result and the ledger's lines: the later one counts.
TEST_F(LedgerIndexTest, TheLatestNewsOfAUnitCountsTheStationsOwnOrTheLedgers) {
    replace(line("ended", "d1", "ZR-000000D1", "passed", "2026-12-01T10:00:00.000Z"));
    rememberUnitsOfLedger(path_);
    noteUnitResult("ZR-000000D1", "failed", "2026-12-01T12:00:00.000Z");
    EXPECT_EQ(unitUpdatedAt("ZR-000000D1"), "") << "failed here after it passed";
    append(line("ended", "d2", "ZR-000000D1", "passed", "2026-12-01T13:00:00.000Z"));
    EXPECT_EQ(unitUpdatedAt("ZR-000000D1"), "2026-12-01T13:00:00.000Z") << "then passed at another station";
    noteUnitResult("ZR-000000D2", "passed", "2026-12-01T14:00:00.000Z");
    EXPECT_EQ(unitUpdatedAt("ZR-000000D2"), "2026-12-01T14:00:00.000Z") << "its ended line could not be written";
    append(line("started", "d3", "ZR-000000D2", "", ""));
    EXPECT_EQ(unitUpdatedAt("ZR-000000D2"), "") << "then begun again at another station";
}

}  // namespace
