/*
 * Loads a fleet server of its own from many station threads, then times questions about single
 * units and compares with pgbench on the same PostgreSQL. The steps build on each other: the
 * database is set up, the stations are registered for their tokens, the server is started, the
 * ledger is sent, and only then are units asked. The station threads share one Load, while a
 * monitor thread samples the server's memory. The first failure text makes the later measurements
 * fall away, but a server that came up is still stopped and reaped.
 */
#include "fleet_bench.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "bench_run.h"
#include "harness/http_client.h"
#include "harness/ledger_maker.h"
#include "harness/postgres_server.h"
#include "harness/process.h"

namespace {

constexpr int START_LIMIT_MS = 30000;
constexpr int STOP_LIMIT_MS = 30000;
constexpr int REQUEST_LIMIT_MS = 120000;
constexpr int COMMAND_LIMIT_MS = 60000;
// A batch answered 503 (the database away) is sent again after this pause.
constexpr int RETRY_PAUSE_MS = 100;
// Also the step in which the server's start and end are waited for.
constexpr int MONITOR_STEP_MS = 50;
// Text rather than a number, as it goes straight into pgbench's arguments.
constexpr const char* PGBENCH_THREADS = "4";

// A port on the loopback address that nobody listens on just now.
int freePort() {
    // Port 0 is bound, which makes the kernel choose a free one, and getsockname tells which. The
    // socket is closed again so that the server can bind the port; 0 comes back when a step fails.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// Command output and query results end in a line break, which would otherwise get into a token or
// a message.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The database as the server's commands take it; the PostgreSQL server
// committing to disk as a factory's does (the tests' servers do not).
bool prepareDatabase(PostgresServer& database, std::string& failure) {
    if (!database.ready()) {
        failure = "PostgreSQL: " + database.error();
        return false;
    }
    database.query("ALTER SYSTEM SET fsync = on");
    database.query("ALTER SYSTEM SET shared_buffers = '128MB'");
    // shared_buffers is taken up only when PostgreSQL starts, so the settings need this restart
    // before anything is measured.
    if (!database.stop() || !database.start()) {
        failure = "PostgreSQL restart: " + database.error();
        return false;
    }
    return true;
}

// Each run of the program prints one station's token. The order counts: tokens[s] is used later by
// the thread of station s, whose registered name ends in s + 1. An exit code of 0 with nothing
// printed is taken as a failure too.
bool addStations(const FleetBenchRequest& request, const std::string& db, std::vector<std::string>& tokens,
                 std::string& failure) {
    for (unsigned s = 0; s < request.stations; ++s) {
        ProcessOptions options;
        options.arguments = {"--db", db, "--add-station", "station-" + std::to_string(s + 1)};
        options.stderrPath = request.directory + "/add-station.err";
        std::string output;
        if (runToEnd(request.fleet, options, output, COMMAND_LIMIT_MS) != 0 || trimmed(output).empty()) {
            failure = "zr48-fleet --add-station: " + output + readWholeFile(options.stderrPath);
            return false;
        }
        tokens.push_back(trimmed(output));
    }
    return true;
}

// Any HTTP status will do, even a refusal, since the question is only whether the server answers;
// 0 stands for no reply. A server that has died is noticed and reaped here, so its failure does
// not take the full wait.
bool waitForServer(pid_t pid, int port) {
    for (int waited = 0; waited < START_LIMIT_MS; waited += MONITOR_STEP_MS) {
        if (httpGet(port, "/api/stations", "", 2000).status != 0) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        pauseMs(MONITOR_STEP_MS);
    }
    return false;
}

// The length counts the body's bytes and must match exactly, as the server finds the body's end by
// it. The empty line before the body closes the headers.
std::string ingestRequest(int port, const std::string& token, const std::string& body) {
    return "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/x-ndjson\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Shared by the station threads. The counters are atomic because the threads add to them without a
// lock, and the monitor reads attemptsIn meanwhile; the mutex guards batchMs and failure.
struct Load {
    std::atomic<uint64_t> attemptsIn{0};
    std::atomic<uint64_t> lines{0}, bytes{0}, batches{0}, retries{0};
    std::mutex mutex;
    std::vector<double> batchMs;
    std::string failure;
};

// One station: its share of the attempts (every stations-th), in batches,
// each sent until it is answered 200.
void sendAsStation(const FleetBenchRequest& request, unsigned station, const std::string& token, int port, Load& load) {
    // Kept by the thread and handed over once at its end, so that the stations do not wait for
    // each other's lock between batches.
    std::vector<double> times;
    // Stepping by the number of stations gives shares that never overlap: with 4 stations, station
    // 1 takes attempts 1, 5, 9 and so on. With 3 attempts a batch its first batch holds 1, 5 and 9
    // and the next starts at 13. The last batch may be smaller. batchAttempts must be above 0, or
    // first would not move on.
    for (uint64_t first = station; first < request.attempts;) {
        std::string body;
        uint64_t attempts = 0;
        for (; attempts < request.batchAttempts && first < request.attempts; ++attempts, first += request.stations)
            body += madeAttemptLines(first, request.attempts);
        // Built once, outside the timing, and sent again unchanged after a 503.
        const std::string message = ingestRequest(port, token, body);
        for (;;) {
            // Set anew for each try, so a batch's time covers the try that was accepted; earlier
            // 503s and their pauses show in retries and in loadSeconds.
            const double start = nowSeconds();
            const HttpReply reply = httpExchange(port, message, REQUEST_LIMIT_MS);
            if (reply.status == 503) {
                ++load.retries;
                pauseMs(RETRY_PAUSE_MS);
                continue;
            }
            // Compiled once for all threads; searching with a const regex does not change it.
            static const std::regex acceptedField("\"accepted\" *: *([0-9]+)");
            std::smatch accepted;
            // Status 200 is not enough: the number accepted must equal the line breaks sent, so a
            // body of 30 lines needs "accepted": 30.
            const bool whole = std::regex_search(reply.body, accepted, acceptedField) &&
                               std::stoull(accepted[1].str()) == uint64_t(std::count(body.begin(), body.end(), '\n'));
            if (reply.status != 200 || !whole) {
                // Only the first failure is kept. This station stops here and its times are
                // dropped, while the others send on to their end.
                std::lock_guard<std::mutex> lock(load.mutex);
                if (load.failure.empty())
                    load.failure = "station " + std::to_string(station + 1) + ": /api/ingest answered " +
                                   std::to_string(reply.status) + " " + reply.body.substr(0, 200);
                return;
            }
            times.push_back((nowSeconds() - start) * 1000);
            break;
        }
        // Counted after the acceptance, so a batch sent three times adds its lines once.
        load.lines += uint64_t(std::count(body.begin(), body.end(), '\n'));
        load.bytes += body.size();
        ++load.batches;
        load.attemptsIn += attempts;
    }
    std::lock_guard<std::mutex> lock(load.mutex);
    load.batchMs.insert(load.batchMs.end(), times.begin(), times.end());
}

void ingestAll(const FleetBenchRequest& request, const std::vector<std::string>& tokens, int port, pid_t server,
               FleetBenchResult& result) {
    Load load;
    std::atomic<bool> done{false};
    // Notes the server's peak when a tenth of the attempts is in, to be set against the peak at
    // the end. The product avoids rounding: with 1000 attempts it is due at 100. A value of 0
    // means not yet taken, and it stays 0 if the load ends before a look falls due.
    std::thread monitor([&] {
        while (!done) {
            if (!result.peakKiBAtTenth && load.attemptsIn * 10 >= request.attempts)
                result.peakKiBAtTenth = highWaterKiB(server);
            pauseMs(MONITOR_STEP_MS);
        }
    });
    const double start = nowSeconds();
    std::vector<std::thread> stations;
    // The references must be wrapped, as a thread otherwise copies its arguments and Load cannot
    // be copied. What they refer to outlives the threads, which are joined below.
    for (unsigned s = 0; s < request.stations; ++s)
        stations.emplace_back(sendAsStation, std::cref(request), s, std::cref(tokens[s]), port, std::ref(load));
    for (std::thread& t : stations) t.join();
    result.loadSeconds = nowSeconds() - start;
    result.peakKiB = highWaterKiB(server);
    // Set after the stations have ended; the monitor sees it within one step, and its join makes
    // result free to read.
    done = true;
    monitor.join();
    result.lines = load.lines;
    result.bytes = load.bytes;
    result.batches = load.batches;
    result.retries = load.retries;
    result.batchMs = std::move(load.batchMs);
    result.failure = load.failure;
}

// Units of the ledger, drawn at random, each asked once whether it passed.
void askUnits(const FleetBenchRequest& request, int port, uint64_t seed, std::vector<double>& times,
              std::string& failure) {
    // A fixed seed draws the same units in each run, so runs with the same number of attempts can
    // be compared. The remainder needs at least one attempt in the ledger.
    std::mt19937_64 draw(seed);
    // Worked out before the clock starts, so it does not count in the first answer's time.
    const std::string package = madePackageSha256();
    for (unsigned n = 0; n < request.unitAsks; ++n) {
        const std::string serial = madeSerial(draw() % request.attempts, request.attempts);
        const double start = nowSeconds();
        const HttpReply reply = httpGet(port, "/api/units/" + serial + "?package=" + package, "", REQUEST_LIMIT_MS);
        // A 200 without a serial in its body would time an answer that told nothing about the
        // unit.
        if (reply.status != 200 || reply.body.find("\"serial\"") == std::string::npos) {
            failure = "/api/units/" + serial + " answered " + std::to_string(reply.status) + " " + reply.body;
            return;
        }
        times.push_back((nowSeconds() - start) * 1000);
    }
}

// What PostgreSQL's own upkeep is doing just now: autovacuum's phase on the
// attempts ("no vacuum" when none runs), its passes ended, and the checkpoints begun.
std::string upkeepNow(PostgresServer& database) {
    // One row of text, such as "scanning heap, 1 autovacuum(s) ended, 3 checkpoint(s) begun". The
    // coalesce is needed because no row for the table would make the whole text null.
    return trimmed(database.query(
        "SELECT coalesce((SELECT phase FROM pg_stat_progress_vacuum WHERE relid = 'attempts'::regclass), 'no vacuum') "
        "|| ', ' || (SELECT autovacuum_count FROM pg_stat_user_tables WHERE relname = 'attempts') "
        "|| ' autovacuum(s) ended, ' || (SELECT checkpoints_timed + checkpoints_req FROM pg_stat_bgwriter) "
        "|| ' checkpoint(s) begun'"));
}

// The units asked right after the load, while the server's first vacuum of
// the table and its checkpoints may still run, then asked again (other units)
// once the attempts have been vacuumed and a checkpoint has written them out.
void askUnitsTwice(const FleetBenchRequest& request, PostgresServer& database, int port, FleetBenchResult& result) {
    // Noted directly before and after the questions, so that a slow answer can be set against a
    // vacuum or checkpoint that ran or began in between.
    result.upkeepAtAsk = upkeepNow(database);
    askUnits(request, port, 48, result.unitMs, result.failure);
    result.upkeepAfterAsk = upkeepNow(database);
    if (!result.failure.empty()) return;
    const double start = nowSeconds();
    // An error text from an earlier query must not be blamed on the two commands below, so only a
    // change counts.
    const std::string before = database.error();
    // Sent by itself, as PostgreSQL refuses VACUUM inside a transaction block, which several
    // statements in one query string would form.
    database.query("VACUUM (ANALYZE) attempts");
    database.query("CHECKPOINT");
    result.settleSeconds = nowSeconds() - start;
    if (database.error() != before) {
        result.failure = "VACUUM (ANALYZE) and CHECKPOINT: " + database.error();
        return;
    }
    // Another seed gives another series of units, so the second round does not simply ask for the
    // pages that the first one has just brought into memory.
    askUnits(request, port, 49, result.unitMsSettled, result.failure);
}

// pgbench's reference: as many clients as stations, each transaction inserting
// as many rows as a batch holds lines, each row about a line's size, into a
// table keyed and indexed as the attempts are.
void runPgbench(const FleetBenchRequest& request, PostgresServer& database, FleetBenchResult& result) {
    // Averages over the first 10000 attempts at most are enough, and a large ledger need not be
    // made a second time.
    const uint64_t sample = std::min<uint64_t>(request.attempts, 10000);
    uint64_t lines = 0, bytes = 0;
    for (uint64_t i = 0; i < sample; ++i) {
        const std::string made = madeAttemptLines(i, request.attempts);
        lines += uint64_t(std::count(made.begin(), made.end(), '\n'));
        bytes += made.size();
    }
    // Multiplied before dividing, to keep the fraction: 40000 lines in 10000 attempts with 50
    // attempts a batch give 200 rows. If those lines hold 12000000 bytes, each row's text is 300
    // characters long.
    const unsigned rows = unsigned(std::max<uint64_t>(1, lines * request.batchAttempts / sample));
    const unsigned rowBytes = unsigned(bytes / std::max<uint64_t>(1, lines));
    result.pgbenchRowsPerTransaction = rows;
    database.query("CREATE TABLE reference_lines (attempt text PRIMARY KEY, serial text NOT NULL, "
                   "started_at timestamptz, line jsonb NOT NULL); "
                   "CREATE INDEX ON reference_lines (serial, started_at DESC)");
    const std::string script = request.directory + "/insert.sql";
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before pgbench reads it.
    std::ofstream(script) << "INSERT INTO reference_lines SELECT md5(random()::text || g), "
                             "'ZR-' || (random() * 1e8)::int, now(), jsonb_build_object('record', 'ended', 'text', "
                             "repeat('x', " << rowBytes << ")) FROM generate_series(1, " << rows << ") g;\n";
    ProcessOptions options;
    // -n leaves out the vacuum of pgbench's standard tables, which this database does not have. -h
    // is given a folder, where pgbench looks for the server's Unix socket.
    options.arguments = {"-n", "-f", script, "-c", std::to_string(request.stations), "-j", PGBENCH_THREADS, "-T",
                         std::to_string(request.pgbenchSeconds), "-h", database.folder(), "-p", "5432", "-U",
                         "postgres", "zr48"};
    std::string output;
    // A minute beyond the measured time, for connecting and finishing.
    if (runToEnd(postgresPrograms() + "/pgbench", options, output,
                 (request.pgbenchSeconds + 60) * 1000) != 0) {
        result.failure = "pgbench: " + output;
        return;
    }
    // Transactions, not rows: 50 a second at 200 rows each stand for 10000 lines a second.
    std::smatch tps;
    if (std::regex_search(output, tps, std::regex("tps = ([0-9.]+)")))
        result.pgbenchTps = std::atof(tps[1].str().c_str());
    else
        result.failure = "pgbench gave no tps: " + output;
}

}  // namespace

FleetBenchResult runFleetBench(const FleetBenchRequest& request) {
    FleetBenchResult result;
    PostgresServer database;
    if (!prepareDatabase(database, result.failure)) return result;
    const std::string db = database.connection();
    std::vector<std::string> tokens;
    if (!addStations(request, db, tokens, result.failure)) return result;
    const int port = freePort();
    const pid_t server = spawn(request.fleet, {"--db", db, "--listen", "127.0.0.1:" + std::to_string(port)},
                               request.directory, request.directory + "/zr48-fleet.log", -1, nullptr);
    if (server <= 0 || !waitForServer(server, port)) {
        result.failure = "zr48-fleet did not start: " + readWholeFile(request.directory + "/zr48-fleet.log");
        if (server > 0) kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return result;
    }
    ingestAll(request, tokens, port, server, result);
    // Counted in the database itself and even after a failed load, so it can be compared with what
    // the stations believe they sent.
    result.held = std::strtoull(database.query("SELECT count(*) FROM attempts").c_str(), nullptr, 10);
    if (result.failure.empty()) askUnitsTwice(request, database, port, result);
    if (result.failure.empty()) runPgbench(request, database, result);
    // The server is ended while PostgreSQL is still up, as database lives until this function
    // returns.
    kill(server, SIGTERM);
    int status = 0;
    for (int waited = 0; waitpid(server, &status, WNOHANG) != server; waited += MONITOR_STEP_MS) {
        if (waited >= STOP_LIMIT_MS) {
            kill(server, SIGKILL);
            waitpid(server, &status, 0);
            // An earlier failure is kept, being nearer to the cause.
            if (result.failure.empty()) result.failure = "zr48-fleet did not end on SIGTERM";
            break;
        }
        pauseMs(MONITOR_STEP_MS);
    }
    return result;
}
