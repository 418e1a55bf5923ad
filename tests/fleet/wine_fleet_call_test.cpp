// The Windows build's way to the fleet (WinHTTP) under Wine, against the
// real zr48-fleet on the Linux side over HTTPS: a factory's own CA given as
// the station's --fleet-ca is trusted beside the system's store, a server
// without it or with another CA's certificate is not, and a batch arrives.
// scripts/test-windows runs these with ZR48_WINDOWS_EXE set; without it
// (the Linux test run) they are skipped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fleet/fleet_program.h"
#include "fleet/fleet_store.h"
#include "harness/postgres_server.h"
#include "harness/sim_harness.h"
#include "harness/station_rack.h"
#include "harness/test_certificates.h"
#include "harness/wine.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::json;

constexpr int WINE_RUN_MS = 60000;

// As a Windows program names a file of the Linux side: Wine's drive Z: is /.
std::string windowsPath(const std::string& path) {
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

std::string fleetCallExe() {
    return std::filesystem::path(windowsExecutable()).parent_path().string() + "/tests/zr48-fleet-call.exe";
}

class WineFleetCallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (windowsExecutable().empty()) return;
        basePrefixReady_ = createWinePrefix(windowsExecutable() + ".wine/fleet-base", basePrefixError_);
    }

    void SetUp() override {
        if (windowsExecutable().empty()) GTEST_SKIP() << "ZR48_WINDOWS_EXE is not set; scripts/test-windows runs these";
        struct stat st;
        ASSERT_EQ(stat(fleetCallExe().c_str(), &st), 0) << fleetCallExe() << " is missing";
        ASSERT_TRUE(basePrefixReady_) << basePrefixError_;
        database_ = std::make_unique<PostgresServer>();
        ASSERT_TRUE(database_->ready()) << database_->error();
        made_ = makeTestCertificates(dir_.path(), "localhost");
        ASSERT_EQ(made_.error, "");
        fleet_ = std::make_unique<FleetProgram>(database_->connection(),
                                                std::vector<std::string>{"--tls-cert", made_.cert, "--tls-key", made_.key});
        ASSERT_NE(fleet_->port(), 0) << fleet_->output();
        token_ = addedStation(database_->connection(), "line-1");
        ASSERT_FALSE(token_.empty());
        session_ = std::make_unique<WineSession>(windowsExecutable() + ".wine/fleet-base",
                                                 windowsExecutable() + ".wine/fleet-" + testName());
    }

    static std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    std::string url(const std::string& target) const {
        return "https://localhost:" + std::to_string(fleet_->port()) + target;
    }

    // zr48-fleet-call.exe under Wine: its first line and the next.
    std::pair<std::string, std::string> call(const std::vector<std::string>& arguments) {
        ChildProcess child = session_->runInPlace(fleetCallExe(), dir_.path(), "", true, arguments);
        EXPECT_TRUE(waitForExit(child, WINE_RUN_MS)) << child.output;
        std::string text = child.output;
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        const size_t first = text.find('\n');
        const size_t second = text.find('\n', first + 1);
        if (first == std::string::npos) return {text, ""};
        return {text.substr(0, first), text.substr(first + 1, second == std::string::npos ? second : second - first - 1)};
    }

    // A certificate of the fleet's name signed by another CA than the fleet's own.
    std::string otherCa() {
        TempDir& other = otherDir_;
        const TestCertificates made = makeTestCertificates(other.path(), "localhost");
        EXPECT_EQ(made.error, "");
        return made.ca;
    }

    static bool basePrefixReady_;
    static std::string basePrefixError_;
    TempDir dir_, otherDir_;
    std::unique_ptr<PostgresServer> database_;   // made only where Wine runs
    TestCertificates made_;
    std::unique_ptr<FleetProgram> fleet_;
    std::string token_;
    std::unique_ptr<WineSession> session_;
};

bool WineFleetCallTest::basePrefixReady_ = false;
std::string WineFleetCallTest::basePrefixError_;

TEST_F(WineFleetCallTest, TheFactorysCaIsTrustedBesideTheSystemsStoreAndABatchArrives) {
    ASSERT_TRUE(session_->start()) << session_->error;
    const MadeLine passed{.attempt = "win-1", .serial = "ZR-W1", .slot = "cradle 2"};
    const std::string ca = windowsPath(made_.ca);
    // The station's batch, with its token, over WinHTTP.
    const auto sent = call({"POST", url("/api/ingest"), ca, madeLine(passed), token_});
    EXPECT_EQ(sent.first, "answered 200") << sent.second;
    EXPECT_EQ(json::parse(sent.second, nullptr, false), json({{"accepted", 1}, {"known", 0}})) << sent.second;
    EXPECT_EQ(database_->query("SELECT station, serial, result FROM attempts"), "line-1|ZR-W1|passed\n");

    // The station's question before it answers Y.
    const auto asked = call({"GET", url("/api/units/ZR-W1?package=" + passed.package), ca});
    ASSERT_EQ(asked.first, "answered 200") << asked.second;
    const json unit = json::parse(asked.second, nullptr, false);
    EXPECT_EQ(unit["passed"], true) << asked.second;
    EXPECT_EQ(unit["station"], "line-1");
    EXPECT_EQ(unit["slot"], "cradle 2");
}

TEST_F(WineFleetCallTest, WithoutTheCaOrWithAnotherTheServerIsRefusedBeforeTheBatchGoes) {
    ASSERT_TRUE(session_->start()) << session_->error;
    const std::string line = madeLine({.attempt = "win-2", .serial = "ZR-W2"});
    const struct {
        const char* name;
        std::string ca;
        const char* says;
    } cases[] = {
        {.name = "the system's store alone", .ca = "-", .says = "TLS failed"},
        {.name = "another CA", .ca = windowsPath(otherCa()), .says = "not trusted for localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = call({"POST", url("/api/ingest"), c.ca, line, token_});
        EXPECT_EQ(sent.first, "failed");
        EXPECT_NE(sent.second.find(c.says), std::string::npos) << sent.second;
    }
    EXPECT_EQ(database_->query("SELECT count(*) FROM attempts"), "0\n");
}

// The Windows station itself: it asks the fleet about its unit over HTTPS
// with the factory's CA, updates it, and its ledger's lines reach the fleet.
TEST_F(WineFleetCallTest, TheWindowsStationAsksTheFleetAndItsLedgerArrives) {
    TempDir unitDir;
    SimProcess unit;
    ASSERT_TRUE(startSim(unit, unitDue("0x000000E7"), unitDir.path()));
    ASSERT_TRUE(session_->mapPort("COM3", unit.ptyPath));
    ASSERT_TRUE(session_->start()) << session_->error;
    dir_.writeFile("line-2.token", addedStation(database_->connection(), "line-2") + "\n");
    ChildProcess station = session_->run(
        windowsExecutable(), dir_.path(), "", true,
        {"--station", "--port", "COM3", "--max-units", "1", "--records", "ledger.jsonl", "--fleet", url(""),
         "--fleet-token", windowsPath(dir_.path() + "/line-2.token"), "--fleet-ca", windowsPath(made_.ca)});
    ASSERT_TRUE(waitForExit(station, 180000)) << station.output;
    EXPECT_EQ(station.exitCode, 0) << station.output;
    EXPECT_EQ(updatesIn(finishSim(unit)), 1);
    const std::string ledger = readWholeFile(dir_.path() + "/ledger.jsonl");
    EXPECT_NE(ledger.find("\"result\":\"passed\""), std::string::npos) << ledger;
    // The fleet answered before the Y.
    EXPECT_EQ(ledger.find("\"fleet\":"), std::string::npos) << ledger;
    EXPECT_EQ(database_->query("SELECT station, serial, result FROM attempts"), "line-2|ZR-000000E7|passed\n")
        << station.output;
}

}  // namespace
