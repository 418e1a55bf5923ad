/*
 * Runs a simulated device and the real updater against each other for one table row, then checks
 * how the run ended and what it left behind. The row's simulator options and a few fixed ones
 * start the device first, because the updater needs its port. The expected lines are awaited live
 * on the console. The log, the report, the device's transcript and its verdict are read only after
 * the end check. One clock, started before both programs, measures every wait for a line.
 */
#include "harness/fault_matrix.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "harness/sim_harness.h"
#include "support/temp_dir.h"

// Each fault becomes its own "--fault" pair, so two faults add four entries after the software and
// bootloader options.
std::vector<std::string> identity(const std::vector<std::string>& software, const char* bootloader,
                                  std::vector<std::string> faults) {
    std::vector<std::string> options = software;
    options.insert(options.end(), {"--bootloader", bootloader});
    for (std::string& f : faults) options.insert(options.end(), {"--fault", f});
    return options;
}

namespace {

// A screenful of lines at most: a run that repeats a message without end fails here.
constexpr size_t MAX_OUTPUT_LINES = 150;
// Quiet after the last line before a live run counts as halted.
constexpr int HALT_QUIET_MS = 2500;

// Every byte the device received, from the simulator's transcript, as hex.
std::string hostBytes(const std::string& transcriptPath) {
    std::ifstream in(transcriptPath);
    std::string line, bytes;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string stamp, direction, value;
        // A line with fewer than three fields, or of another direction, adds nothing; a transcript
        // that can't be opened gives an empty string.
        if (fields >> stamp >> direction >> value && direction == "H>D") bytes += value;
    }
    return bytes;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character on, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string expand(std::string pattern, const std::string& report) {
    struct Field {
        const char* token;
        const char* path;
    } fields[] = {{"{response}", "authentication.response"}, {"{precheck}", "phase2.precheck"}};
    for (const Field& f : fields) {
        size_t at = pattern.find(f.token);
        // Only the first place of each token is filled in, with the value this run's report holds,
        // since it can differ from run to run.
        if (at != std::string::npos) pattern.replace(at, std::string(f.token).size(), jsonField(report, f.path));
    }
    return pattern;
}

}  // namespace

// GoogleTest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// GoogleTest takes only letters, digits and underscores here, and no name twice in one suite.
std::string rowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

void checkFaultRow(const Row& row) {
    TempDir dir;
    SimRun run(dir.path());
    std::vector<std::string> options = row.simOptions;
    options.insert(options.end(), {"--challenge", "0123456789ABCDEF0F1E2D3C4B5A6978", "--idle-ms", "100000",
                                   "--linger-ms", "3000"});
    // The port by a stable name, which the simulator removes as it pulls the cable.
    const std::string stableName = dir.path() + "/port";
    if (row.portVanishes) options.insert(options.end(), {"--link", stableName});
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(startSim(run.sim, options, dir.path()));
    run.updater = startUpdater(row.portVanishes ? stableName : run.sim.ptyPath, dir.path(), "Y", true);
    if (row.portVanishes) {
        // The simulator ends as it pulls the cable.
        EXPECT_TRUE(waitForSimEnd(run.sim, 10000));
    }
    auto elapsedMs = [&] {
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                       .count());
    };

    // The expected lines, in order, each within the row's bound.
    const int boundMs = row.boundSeconds * 1000;
    size_t from = 0;
    std::vector<const char*> expected = row.logged;
    expected.insert(expected.end(), row.consoleOnly.begin(), row.consoleOnly.end());
    for (const char* text : expected) {
        // The lines share one budget: with a bound of 20 s and 12 s gone, the next line has 8 s
        // left. Once it is spent the wait is 0, never negative.
        bool shown = waitForOutput(run.updater, text, std::max(0, boundMs - elapsedMs()));
        ASSERT_TRUE(shown) << "no \"" << text << "\" within " << row.boundSeconds << " s:\n" << run.updater.output;
    }
    for (const char* text : row.logged) {
        // The search starts where the previous line was found, not after it, so two entries may
        // match at the same place. Console-only lines are not held to an order.
        size_t at = run.updater.output.find(text, from);
        EXPECT_NE(at, std::string::npos) << "\"" << text << "\" out of order:\n" << run.updater.output;
        if (at != std::string::npos) from = at;
    }
    // Taken before the end is awaited, so the quiet time that proves a halt is not counted.
    int shownAfterMs = elapsedMs();

    switch (row.end) {
    case End::HALTED:
        EXPECT_EQ(run.waitForUpdater(HALT_QUIET_MS, 15000), RunEnd::HALTED) << run.updater.output;
        break;
    case End::EXITED_0:
    case End::EXITED_1:
        EXPECT_EQ(run.waitForUpdater(HALT_QUIET_MS, 15000), RunEnd::EXITED) << run.updater.output;
        EXPECT_EQ(run.updater.exitCode, row.end == End::EXITED_0 ? 0 : 1);
        break;
    case End::WAITING_FOR_DEVICE:
        // The device's part is over; the updater sits out the bootloader's install.
        EXPECT_TRUE(waitForSimEnd(run.sim, 10000));
        EXPECT_FALSE(run.updater.exited) << run.updater.output;
        break;
    }

    std::string log = run.log();
    for (const char* text : row.logged) EXPECT_NE(log.find(text), std::string::npos) << "not in Log.txt: " << text;
    for (const char* text : row.consoleOnly) EXPECT_EQ(log.find(text), std::string::npos) << "logged: " << text;
    // Counts are taken from the log, while the absent texts below are looked for on the console,
    // which shows more.
    for (const Count& c : row.counts) EXPECT_EQ(occurrences(log, c.text), size_t(c.times)) << c.text << "\n" << log;
    for (const char* text : row.absent) EXPECT_EQ(run.updater.output.find(text), std::string::npos) << text;
    EXPECT_LE(occurrences(run.updater.output, "\n"), MAX_OUTPUT_LINES) << run.updater.output;
    // The log ends where the console ends (the console shows more, never less).
    std::string lastLogged = log.substr(log.rfind('\n', log.size() - 2) + 1);
    // The search for the last line starts before the final line end: "a\nb\n" gives "b\n".
    EXPECT_NE(run.updater.output.find(lastLogged), std::string::npos) << lastLogged;

    std::string report = run.report();
    if (!row.lastHostBytes.empty()) {
        std::string expectedBytes = expand(row.lastHostBytes, report);
        std::string bytes = hostBytes(run.sim.transcriptPath);
        // Must hold before the subtraction below, which would wrap around on a shorter transcript.
        // Both sides are hex text, two characters a byte.
        ASSERT_GE(bytes.size(), expectedBytes.size());
        EXPECT_EQ(bytes.substr(bytes.size() - expectedBytes.size()), expectedBytes)
            << "last bytes the device received";
    }
    std::string verdict = simVerdict(run.sim);
    EXPECT_NE(verdict.find(row.images), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("violations=0"), std::string::npos) << verdict << "\n" << report;
    // No phase closed with PHASE_OK unless the device holds the whole image.
    for (const char* phase : {"phase1", "phase2", "phase3"}) {
        // A phase that closed any other way is not compared, as its image may rightly be
        // incomplete.
        if (jsonField(report, std::string(phase) + ".closing") == "FD") {
            EXPECT_EQ(jsonField(report, std::string(phase) + ".image"), "identical") << phase << "\n" << report;
        }
    }
    ::testing::Test::RecordProperty("seconds_to_end", shownAfterMs / 1000);
}
