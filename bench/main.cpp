// zr48-bench: full updates against zr48-sim, timed against what the wire and
// the protocol's own waits allow. Not a test: a run takes minutes.
//
//   zr48-bench [--case NAME]... [--runs N] [--jobs N] [--dir D] [--updater P] [--sim P] [--gaps]
//              [--ledger-attempts N]   (the ledger case's size, 1,000,000 by default)
//              [--fleet-attempts N] [--fleet P]   (the fleet-ingest case: attempts, 1,000,000; the server)
//   zr48-bench --transcript F [--baud N]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "fleet_bench.h"
#include "ledger_bench.h"
#include "package_layout.h"
#include "pty_reference.h"
#include "sleep_probe.h"
#include "station_bench.h"
#include "transcript_figures.h"

namespace {

// The protocol's fixed waits in a full update, in seconds: after the device
// check, after the answer byte, the four SPI segment headers (1 s after the
// length, 1 s and 3 s after the address, 1 s after the mode), the bootloader
// header (1 s, then 1 s and 3 s), and in variant 2 the second before the
// bootloader's sum is read.
constexpr double CHECK_WAIT_S = 1;
constexpr double ANSWER_WAIT_S = 1;
// Comes to 6 s for each segment, so the four SPI segments account for 24 s of every full update.
constexpr double SPI_SEGMENT_WAIT_S = 1 + 1 + 3 + 1;
constexpr int SPI_SEGMENTS = 4;
constexpr double BOOT_HEADER_WAIT_S = 1 + 1 + 3;
constexpr double BOOT_VERIFY_WAIT_S = 1;
// The device installs its new bootloader: length / 466 + 5 seconds.
constexpr double BOOTLOADER_FINISH_S = double(float(float(PACKAGE_BOOTLOADER_LENGTH) / 466.0f) + 5.0f);
// A start bit, eight data bits and a stop bit: at 115200 baud the line carries 11,520 bytes a
// second.
constexpr int BITS_PER_BYTE = 10;  // 8N1
// 900,000 ms, handed on as the limit of an updater run and of each of the two station runs in a
// round.
constexpr int RUN_LIMIT_MS = 15 * 60 * 1000;
constexpr int HALT_WATCH_MS = 5000;
// Blocks of the bare pty reference per round: about 12 s in a paced shape.
constexpr int REFERENCE_BLOCKS = 500;
// A double because it is multiplied by a byte's time: at 115200 baud a block takes 256 x 86.8 us,
// about 22.2 ms.
constexpr double BLOCK_SIZE_BYTES = 256;
constexpr unsigned DEFAULT_RUNS = 3;
// The device's side (the simulator, the reference's device end) runs raised,
// as a device with a processor of its own: its wake-ups then do not wait
// behind the machine's other work and are not charged to the host.
constexpr int DEVICE_NICE = -10;

// One row of the table below. The text fields are tested by their first character, so "none" has
// to be "" and not a null pointer.
struct BenchCase {
    const char* name;
    const char* bootloader;  // the device's bootloader version decides the variant
    int variant;
    // With 0 a byte is taken to cost no time, so the floor of such a case is made of waits and
    // device replies only.
    unsigned baud;           // 0: the pseudo-terminal unpaced
    // Kept as text because it goes to the simulator's command line as it stands; runCase turns it
    // into seconds for its own sum.
    const char* latencyMs;   // turnaround of the device's side, "" for none
    const char* fault;       // a fault that halts the run, "" for none
    // A text here makes the row a halt case: it gets no floor, no ratio and no pty reference, and
    // its figure is the processor time spent while halted.
    const char* haltText;
    bool byDefault;          // run when no --case is given
    int stationUnits;        // the station with this many units at once, against one alone; 0: the updater alone
    int pageClients;         // browsers with the station's page open while its units run together
    bool ledger = false;     // the ledger's case: a big ledger read (ledger_bench.h)
    bool fleet = false;      // the fleet server's case: stations sending to zr48-fleet (fleet_bench.h)
};

// The rows are filled by position, and the two flags at the end are false when left out. Settings
// and Job keep pointers into this table and the summaries match jobs to cases by that address, so
// rows must not be copied. A row's name also becomes part of its run directory.
const BenchCase CASES[] = {
    {"v1-115200", "1.2", 1, 115200, "", "", "", true, 0, 0},
    {"v2-115200", "1.3", 2, 115200, "", "", "", true, 0, 0},
    {"v2-pty", "1.3", 2, 0, "", "", "", true, 0, 0},
    {"halted", "1.3", 2, 0, "", "spi-erase-echo=wrong", "Updata1 Error", true, 0, 0},
    {"v2-115200-lat2", "1.3", 2, 115200, "2", "", "", false, 0, 0},
    {"v2-115200-lat16", "1.3", 2, 115200, "16", "", "", false, 0, 0},
    {"station-8", "1.3", 2, 115200, "", "", "", false, 8, 0},
    {"station-8-web", "1.3", 2, 115200, "", "", "", false, 8, 10},
    {"ledger", "", 0, 0, "", "", "", false, 0, 0, true},
    {"fleet-ingest", "", 0, 0, "", "", "", false, 0, 0, false, true},
};
// The ledger case's attempts by default: a busy factory's year.
constexpr uint64_t DEFAULT_LEDGER_ATTEMPTS = 1000000;
// The fleet case: a factory's year of attempts from 100 stations, each batch
// 50 attempts (about 100 lines, 64 KB), pgbench for 30 s, 2,000 units asked.
constexpr uint64_t DEFAULT_FLEET_ATTEMPTS = 1000000;
// Used twice: in the request to the fleet bench and in the printed line, so the two agree.
constexpr unsigned FLEET_STATIONS = 100;
constexpr unsigned FLEET_BATCH_ATTEMPTS = 50;
constexpr int FLEET_PGBENCH_SECONDS = 30;
constexpr unsigned FLEET_UNIT_ASKS = 2000;

struct Settings {
    std::string updater = ZR48_UPDATE_BIN;
    std::string sim = ZR48_SIM_BIN;
    // Left empty, parse makes a directory of its own under /tmp.
    std::string directory;
    unsigned jobs = 1;
    unsigned runs = DEFAULT_RUNS;
    bool gaps = false;
    std::vector<const BenchCase*> cases;
    // Anything here switches the program to reading that one file: no case is chosen, no directory
    // made and no job run.
    std::string transcript;  // only read this transcript of an earlier run
    unsigned transcriptBaud = 0;
    uint64_t ledgerAttempts = DEFAULT_LEDGER_ATTEMPTS;
    uint64_t fleetAttempts = DEFAULT_FLEET_ATTEMPTS;
    std::string fleet = ZR48_FLEET_BIN;
};

// One item of work: a run of a case, or the bare pty reference in its shape.
struct Job {
    // Points into CASES. Its flags decide in runJob which bench is run and in printRun which line
    // is printed.
    const BenchCase* bench = nullptr;
    // Counted from 0; directories and printed lines show it plus one.
    unsigned round = 0;
    bool reference = false;
};

// What one job brought back. Only the members of the job's own kind are filled, but every kind
// leaves its error text in run.failure, which is the one place main looks at for the exit code.
struct Outcome {
    RunResult run;
    TranscriptFigures wire;
    PtyReference pty;
    ProbeFigures probe;
    double waitsSeconds = 0;
    double wireSeconds = 0;
    double replySeconds = 0;     // measured from the transcript
    // For comparison only: printFloors shows it next to the measured figure, and the floor does
    // not use it.
    double setReplySeconds = 0;  // as configured: latency per turn and erase times
    // The sum of waitsSeconds, wireSeconds and replySeconds; it stays 0 for halt, station, ledger,
    // fleet and reference jobs.
    double floorSeconds = 0;
    // A station case: one unit alone, then the case's units at once.
    StationResult stationAlone;
    // Its wall time divided by that of stationAlone is the ratio the station cases report.
    StationResult stationTogether;
    LedgerBenchResult ledger;
    FleetBenchResult fleet;
};

double fixedWaits(const BenchCase& c) {
    // For variant 1 this is 1 + 1 + 4 x 6 + 5 = 31 s plus the bootloader's finish; variant 2 adds
    // one more second.
    double waits = CHECK_WAIT_S + ANSWER_WAIT_S + SPI_SEGMENTS * SPI_SEGMENT_WAIT_S + BOOT_HEADER_WAIT_S +
                   BOOTLOADER_FINISH_S;
    if (c.variant == 2) waits += BOOT_VERIFY_WAIT_S;
    return waits;
}

// Microseconds one byte takes on the line: 1,000,000 x 10 / 115200 is about 86.8. The test for 0
// avoids the division and stands for an unpaced line.
double byteMicrosOf(const BenchCase& c) { return c.baud ? 1e6 * BITS_PER_BYTE / c.baud : 0; }

RunRequest requestFor(const BenchCase& c, const Settings& s, unsigned round) {
    RunRequest r;
    r.updater = s.updater;
    r.sim = s.sim;
    // Case and round together name the directory, for example v2-pty-1 for the first round, so
    // runs going on at the same time under --jobs do not write over each other.
    r.directory = s.directory + "/" + c.name + "-" + std::to_string(round + 1);
    // The simulator keeps the line until the updater lets go of it, so the
    // transcript covers the whole run.
    r.simOptions = {"--software", "3.1", "--bootloader", c.bootloader, "--linger-ms", "300000"};
    // Each optional setting is passed only when the row has one; a row without it leaves the
    // simulator at its own default.
    if (c.baud) r.simOptions.insert(r.simOptions.end(), {"--baud", std::to_string(c.baud)});
    if (*c.latencyMs) r.simOptions.insert(r.simOptions.end(), {"--latency-ms", c.latencyMs});
    if (*c.fault) r.simOptions.insert(r.simOptions.end(), {"--fault", c.fault});
    // Yes to the update, then the key that closes the program, typed ahead.
    r.keys = "Yk";
    r.simNice = DEVICE_NICE;
    // Empty for a case that should run to its end.
    r.haltText = c.haltText;
    r.haltWatchMs = HALT_WATCH_MS;
    r.limitMs = RUN_LIMIT_MS;
    return r;
}

// Whether this process may raise a priority: tried on itself and undone.
bool deviceRaiseAllowed() {
    // The old value is read first so that it can be put back. main calls this before it starts any
    // thread, so no worker inherits a changed priority.
    int now = getpriority(PRIO_PROCESS, 0);
    if (setpriority(PRIO_PROCESS, 0, DEVICE_NICE) != 0) return false;
    setpriority(PRIO_PROCESS, 0, now);
    return true;
}

// A plain search in the text, not a JSON parser: the spacing has to match exactly. If the report's
// layout changes, good runs will be counted as failed.
bool reportSays(const std::string& report, const char* field) { return report.find(field) != std::string::npos; }

// Runs one full update and works out its floor. The stages depend on each other: the run gives the
// time span for the probe and the paths of transcript and report, the transcript gives the byte
// counts and reply times, and these give the floor.
Outcome runCase(const BenchCase& c, const Settings& s, unsigned round) {
    Outcome o;
    o.run = runUpdate(requestFor(c, s, round));
    // Only the probe's wake-ups between the run's own start and end count, so one probe can serve
    // all jobs, also when they overlap.
    o.probe = probeBetween(o.run.startNs, o.run.endNs);
    const double byteSeconds = byteMicrosOf(c) / 1e6;
    o.wire = readTranscript(o.run.transcriptPath, byteSeconds * 1e6);
    // A halted update never completes, so neither the report's verdict nor a floor applies to it.
    // It fails only if it did not halt.
    if (*c.haltText) {
        if (o.run.failure.empty() && !o.run.halted) o.run.failure = "did not halt";
        return o;
    }
    std::string report = readWholeFile(o.run.reportPath);
    // An error already found by runUpdate is kept; the checks below run from the coarsest to the
    // finest and record only the first that fails.
    if (o.run.failure.empty()) {
        if (!o.run.exited || o.run.exitCode != 0)
            o.run.failure = "updater exit " + std::to_string(o.run.exitCode);
        else if (!reportSays(report, "\"spi\": \"identical\"") || !reportSays(report, "\"app\": \"identical\"") ||
                 !reportSays(report, "\"boot\": \"identical\"") || !reportSays(report, "\"violationCount\": 0,"))
            o.run.failure = "the device did not get identical images (see " + o.run.reportPath + ")";
        else if (!o.wire.read)
            o.run.failure = "no transcript";
    }
    // Worked out for a failed run too, so its line still shows figures beside the failure.
    o.waitsSeconds = fixedWaits(c);
    // Bytes of both directions are added up as if they never overlap on the line. At 115200 baud,
    // 1,152,000 bytes in total make 100 s.
    o.wireSeconds = double(o.wire.bytesFromHost + o.wire.bytesToHost) * byteSeconds;
    double latency = *c.latencyMs ? std::atof(c.latencyMs) / 1000.0 : 0;
    // Each device turn is charged the set latency: with "16" and 1,000 turns that is 16 s, plus
    // the time the device was busy.
    o.setReplySeconds = double(o.wire.deviceTurns) * latency + o.wire.deviceBusySeconds;
    o.replySeconds = o.wire.deviceReplySeconds;
    // Uses the replies as measured and not as configured, so that a late simulator raises the
    // floor and is not counted against the updater.
    o.floorSeconds = o.waitsSeconds + o.wireSeconds + o.replySeconds;
    return o;
}

// Measures the same block exchange without updater or simulator, paced like the case. The summary
// subtracts it from the updater's block turns to show what the updater itself adds.
Outcome runReference(const BenchCase& c) {
    ReferenceShape shape;
    shape.byteMicros = byteMicrosOf(c);
    // The time 256 bytes need on the line, about 22,222 us at 115200 baud, and 0 for an unpaced
    // case.
    shape.quietMicros = BLOCK_SIZE_BYTES * shape.byteMicros;
    // The two variants differ here: variant 2 has two checksum bytes and a go-on turn per block,
    // variant 1 one checksum byte and no such turn.
    shape.checksumBytes = c.variant == 2 ? 2 : 1;
    shape.goOnTurn = c.variant == 2;
    shape.deviceNice = DEVICE_NICE;
    Outcome o;
    o.pty = measurePtyBlocks(shape, REFERENCE_BLOCKS);
    o.probe = probeBetween(o.pty.startNs, o.pty.endNs);
    // Put where the other kinds put theirs, so that printRun and main treat a broken reference as
    // a failed job.
    if (!o.pty.measured) o.run.failure = "the pty reference broke off";
    return o;
}

StationRequest stationRequestFor(const BenchCase& c, const Settings& s, unsigned round, int units) {
    StationRequest r;
    r.updater = s.updater;
    r.sim = s.sim;
    // The number of units is part of the name because both runs of a round share case and round:
    // station-8-1-1 is the single unit, station-8-1-8 the eight.
    r.directory = s.directory + "/" + c.name + "-" + std::to_string(round + 1) + "-" + std::to_string(units);
    r.units = units;
    // The single unit is the yardstick and runs without page clients, so their cost shows up in
    // the ratio.
    r.pageClients = units > 1 ? c.pageClients : 0;
    r.baud = c.baud;
    r.simNice = DEVICE_NICE;
    r.limitMs = RUN_LIMIT_MS;
    return r;
}

// One unit alone and the case's units at once, in the one invocation; the
// order turns each round, so that a spell of disturbance does not always
// fall on the same one.
Outcome runStationCase(const BenchCase& c, const Settings& s, unsigned round) {
    Outcome o;
    // Rounds 0, 2, 4 start with the single unit, rounds 1, 3, 5 with the group.
    const bool aloneFirst = round % 2 == 0;
    if (aloneFirst) o.stationAlone = runStation(stationRequestFor(c, s, round, 1));
    o.stationTogether = runStation(stationRequestFor(c, s, round, c.stationUnits));
    if (!aloneFirst) o.stationAlone = runStation(stationRequestFor(c, s, round, 1));
    // Both runs take place even if the first fails; when both fail, the text of the single unit's
    // run is the one reported.
    o.run.failure = !o.stationAlone.failure.empty() ? o.stationAlone.failure : o.stationTogether.failure;
    return o;
}

// 1.0 means that all units at once took no longer than one alone; 126 s against 120 s gives 1.05.
// A run alone without a wall time gives 0 instead of a division by zero.
double togetherRatio(const Outcome& o) {
    return o.stationAlone.wallSeconds > 0 ? o.stationTogether.wallSeconds / o.stationAlone.wallSeconds : 0;
}

// Processor time of the station in percent of the wall time: 0.6 s over 120 s is 0.5. The measure
// is one processor, so several busy ones could pass 100.
double stationPercent(const StationResult& r) {
    return r.wallSeconds > 0 ? 100 * r.stationSeconds / r.wallSeconds : 0;
}

Outcome runLedgerCase(const Settings& s, unsigned round) {
    Outcome o;
    // The braces fill LedgerBenchRequest in the order of its members; moving a member there
    // changes what is passed here.
    o.ledger = runLedgerBench({s.updater, s.sim, s.directory + "/ledger-" + std::to_string(round + 1), s.ledgerAttempts});
    o.run.failure = o.ledger.failure;
    return o;
}

Outcome runFleetCase(const Settings& s, unsigned round) {
    Outcome o;
    const std::string directory = s.directory + "/fleet-" + std::to_string(round + 1);
    // Made here, ahead of the bench that is given it. The directory above it already exists, since
    // parse creates it.
    mkdir(directory.c_str(), 0755);
    o.fleet = runFleetBench({s.fleet, directory, s.fleetAttempts, FLEET_STATIONS, FLEET_BATCH_ATTEMPTS,
                             FLEET_PGBENCH_SECONDS, FLEET_UNIT_ASKS});
    o.run.failure = o.fleet.failure;
    return o;
}

// The flags of the ledger, fleet and station cases are tested first: those rows have no settings
// for a plain update and must not reach runCase. jobsFor makes references only for the remaining
// cases, so job.reference matters only in the last line.
Outcome runJob(const Job& job, const Settings& s) {
    if (job.bench->ledger) return runLedgerCase(s, job.round);
    if (job.bench->fleet) return runFleetCase(s, job.round);
    if (job.bench->stationUnits) return runStationCase(*job.bench, s, job.round);
    return job.reference ? runReference(*job.bench) : runCase(*job.bench, s, job.round);
}

// The cases alternate (v1, v2, pty, v1, v2, pty, ...), so that a spell of
// disturbance falls on different cases rather than on all runs of one; each
// round ends with the bare pty reference in the shape of every case.
std::vector<Job> jobsFor(const Settings& s) {
    // With the default four cases and three runs, a round is four runs and three references, as
    // the halt case has none; that makes 21 jobs. printRun later goes through them in this same
    // order.
    std::vector<Job> jobs;
    for (unsigned round = 0; round < s.runs; ++round) {
        for (const BenchCase* c : s.cases) jobs.push_back({c, round, false});
        for (const BenchCase* c : s.cases)
            if (!*c->haltText && !c->stationUnits && !c->ledger && !c->fleet) jobs.push_back({c, round, true});
    }
    return jobs;
}

// User and system time together, in percent of the wall time.
double cpuPercent(const RunResult& r) {
    return r.wallSeconds > 0 ? 100 * (r.userSeconds + r.systemSeconds) / r.wallSeconds : 0;
}

// What the host adds beyond the floor, spread over the blocks: 2 s over the floor with 4,000
// blocks is 500 us each. It turns negative if the run beats its floor.
double addedPerBlockMicros(const Outcome& o) {
    size_t blocks = o.wire.blockHostMicros.size();
    return blocks ? 1e6 * (o.run.wallSeconds - o.floorSeconds) / double(blocks) : 0;
}

// The same excess spread over every host turn of the transcript, not only over the blocks.
double addedPerTurnMicros(const Outcome& o) {
    return o.wire.hostTurns ? 1e6 * (o.run.wallSeconds - o.floorSeconds) / double(o.wire.hostTurns) : 0;
}

// Prints no line end, because printRun may still add the failure text.
void printProbe(const ProbeFigures& p) {
    std::printf(" %6.0f %6.0f %7.0f", p.medianMicros, p.p99Micros, p.maxMicros);
}

void printRunHeader() {
    // The widths are repeated in the row formats of printRun and in printProbe; change them
    // together. The cpu column is 7 wide here and 6 plus a percent sign there.
    std::printf("%-16s %3s %8s %8s %7s %7s %6s %8s %8s %8s %8s %6s %6s %6s %7s\n", "case", "run", "wall s",
                "floor s", "ratio", "cpu", "MiB", "+/block", "+/turn", "blk p50", "blk p99", "disturbed", "late50",
                "late99", "latemax");
}

double mib(long kib) { return double(kib) / 1024; }

void printLedgerRun(const std::string& name, unsigned round, const LedgerBenchResult& l) {
    // Sorted copies, since the result is const; once sorted, the last element is the maximum.
    std::vector<double> station = l.stationMs, unit = l.unitPageMs;
    std::sort(station.begin(), station.end());
    std::sort(unit.begin(), unit.end());
    std::printf("%-16s %3u ledger %.2f GB (made in %.1f s): --export-csv %.1f s %.1f MiB (%.0f MB of CSV); --history "
                "%.2f s %.1f MiB; station: first worker after %.2f s, peak %.1f MiB; /records.csv %.1f s; "
                "/api/station meanwhile p50 %.1f ms, max %.1f ms (%zu asked); unit page p50 %.1f ms, max %.1f ms",
                name.c_str(), round + 1, double(l.ledgerBytes) / 1e9, l.makeSeconds, l.exportSeconds,
                mib(l.exportPeakKiB), double(l.csvBytes) / 1e6, l.historySeconds, mib(l.historyPeakKiB),
                l.firstWorkerSeconds, mib(l.stationPeakKiB), l.pageCsvSeconds, quantile(station, 0.5),
                station.empty() ? 0 : station.back(), station.size(), quantile(unit, 0.5), unit.empty() ? 0 : unit.back());
}

void printFleetRun(const std::string& name, unsigned round, const FleetBenchResult& f) {
    std::vector<double> batch = f.batchMs, unit = f.unitMs, settled = f.unitMsSettled;
    std::sort(batch.begin(), batch.end());
    std::sort(unit.begin(), unit.end());
    std::sort(settled.begin(), settled.end());
    // A load without a measured time gives 0 here, and so an ingest share of 0 at the end of the
    // line.
    const double linesPerSecond = f.loadSeconds > 0 ? double(f.lines) / f.loadSeconds : 0;
    // Brings pgbench to the same unit as the ingest: 100 transactions a second of 100 rows are
    // 10,000 rows/s, and 4,000 lines/s would then print as 0.40 of it.
    const double pgbenchRows = f.pgbenchTps * f.pgbenchRowsPerTransaction;
    std::printf("%-16s %3u %llu lines (%.2f GB) in %llu batches from %u stations in %.1f s: %.0f lines/s, batch p50 "
                "%.1f ms, p99 %.1f ms, max %.1f ms (%llu sent again after 503); zr48-fleet peak %.1f MiB at a tenth, "
                "%.1f MiB at the end; %llu attempts held: /api/units right after the load p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms (%zu asked; PostgreSQL at the first: %s; at the last: %s), after VACUUM (ANALYZE) and "
                "CHECKPOINT (%.1f s) p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu asked); pgbench %.1f tps x %u rows = %.0f rows/s (ingest %.2f of it)",
                name.c_str(), round + 1, (unsigned long long)f.lines, double(f.bytes) / 1e9,
                (unsigned long long)f.batches, FLEET_STATIONS, f.loadSeconds, linesPerSecond, quantile(batch, 0.5),
                quantile(batch, 0.99), batch.empty() ? 0 : batch.back(), (unsigned long long)f.retries,
                mib(f.peakKiBAtTenth), mib(f.peakKiB), (unsigned long long)f.held, quantile(unit, 0.5),
                quantile(unit, 0.99), unit.empty() ? 0 : unit.back(), unit.size(), f.upkeepAtAsk.c_str(),
                f.upkeepAfterAsk.c_str(), f.settleSeconds, quantile(settled, 0.5), quantile(settled, 0.99),
                settled.empty() ? 0 : settled.back(), settled.size(), f.pgbenchTps,
                f.pgbenchRowsPerTransaction, pgbenchRows, pgbenchRows > 0 ? linesPerSecond / pgbenchRows : 0);
}

void printRun(const Job& job, Outcome& o, bool gaps) {
    const RunResult& r = o.run;
    const std::string name = job.reference ? std::string("  ref ") + job.bench->name : job.bench->name;
    // The branches follow the order of runJob, so that each job is printed from the members its
    // bench has filled.
    if (job.bench->ledger) {
        printLedgerRun(name, job.round, o.ledger);
    } else if (job.bench->fleet) {
        printFleetRun(name, job.round, o.fleet);
    } else if (job.bench->stationUnits) {
        std::printf("%-16s %3u 1 unit %.2f s, %d units %.2f s at once: ratio %.4f; station processor %.3f s (%.3f %%) "
                    "alone, %.3f s (%.3f %%) with %d",
                    name.c_str(), job.round + 1, o.stationAlone.wallSeconds, job.bench->stationUnits,
                    o.stationTogether.wallSeconds, togetherRatio(o), o.stationAlone.stationSeconds,
                    stationPercent(o.stationAlone), o.stationTogether.stationSeconds, stationPercent(o.stationTogether),
                    job.bench->stationUnits);
        if (job.bench->pageClients)
            std::printf(" and %d page clients (the fewest saw %d units end)", job.bench->pageClients,
                        o.stationTogether.pageEnds);
    } else if (job.reference) {
        // The seven empty strings keep the columns from wall to +/turn blank: a reference has only
        // block turns, disturbed blocks and probe figures.
        std::printf("%-16s %3u %8s %8s %7s %7s %6s %8s %8s %8.0f %8.0f %9llu", name.c_str(), job.round + 1, "", "", "", "",
                    "", "", "", quantile(o.pty.blockMicros, 0.5), quantile(o.pty.blockMicros, 0.99),
                    (unsigned long long)o.pty.disturbedBlocks);
    } else if (*job.bench->haltText) {
        std::printf("%-16s %3u halted: processor time %.3f s over %.1f s of halt", name.c_str(), job.round + 1,
                    r.haltedProcessorSeconds, HALT_WATCH_MS / 1000.0);
    } else {
        std::printf("%-16s %3u %8.2f %8.2f %7.4f %6.2f%% %6.1f %8.0f %8.0f %8.0f %8.0f %9llu", name.c_str(), job.round + 1,
                    r.wallSeconds, o.floorSeconds, o.floorSeconds > 0 ? r.wallSeconds / o.floorSeconds : 0,
                    cpuPercent(r), double(r.maxRssKiB) / 1024, addedPerBlockMicros(o), addedPerTurnMicros(o),
                    quantile(o.wire.blockHostMicros, 0.5), quantile(o.wire.blockHostMicros, 0.99),
                    (unsigned long long)o.wire.disturbedBlocks);
    }
    // The three probe columns belong to the table-like rows only; ledger, fleet, station and halt
    // lines are sentences of their own.
    if ((!*job.bench->haltText && !job.bench->stationUnits && !job.bench->ledger && !job.bench->fleet) || job.reference)
        printProbe(o.probe);
    if (!r.failure.empty()) std::printf("  FAILED: %s", r.failure.c_str());
    std::printf("\n");
    if (gaps && !job.reference && !*job.bench->haltText) {
        std::printf("%-16s   longest silences (us):", "");
        for (double g : o.wire.longestGapsMicros) std::printf(" %.0f", g);
        std::printf("\n");
    }
}

// The median of values with their least and greatest, as "m [lo, hi]".
std::string spread(std::vector<double> values, const char* format) {
    // front() and back() below need at least one value; the dash fills the table cell instead.
    if (values.empty()) return "-";
    char text[128];
    double median = quantile(values, 0.5);
    // The caller's format is used three times, so it must take exactly one double. "%.2f" becomes
    // "%.2f [%.2f, %.2f]" and prints, say, 1.01 [1.00, 1.03].
    std::string one = format;
    std::snprintf(text, sizeof text, (one + " [" + one + ", " + one + "]").c_str(), median, values.front(),
                  values.back());
    return text;
}

void printStationSummary(const BenchCase& c, const std::vector<Job>& jobs, const std::vector<Outcome>& outcomes) {
    std::vector<double> ratio, alone, together;
    for (size_t i = 0; i < jobs.size(); ++i) {
        // Compares addresses, which works because c is the row in CASES itself and not a copy.
        if (jobs[i].bench != &c) continue;
        ratio.push_back(togetherRatio(outcomes[i]));
        alone.push_back(stationPercent(outcomes[i].stationAlone));
        together.push_back(stationPercent(outcomes[i].stationTogether));
    }
    const std::string clients = c.pageClients ? " and " + std::to_string(c.pageClients) + " page clients" : "";
    // Fills the same nine cells as the table's header: name, ratio, processor share and six
    // dashes.
    std::printf("| %s | %d units%s at once / 1 alone: %s | station cpu %s %% alone, %s %% with %d%s | - | - | - | - | - "
                "| - |\n",
                c.name, c.stationUnits, clients.c_str(), spread(ratio, "%.4f").c_str(), spread(alone, "%.3f").c_str(),
                spread(together, "%.3f").c_str(), c.stationUnits, clients.c_str());
}

void printSummary(const Settings& s, const std::vector<Job>& jobs, std::vector<Outcome>& outcomes) {
    std::printf("\nover %u run(s) each: median [least, greatest]; disturbed: blocks with a turn of 2 ms or more, "
                "per run\n",
                s.runs);
    std::printf("| case | ratio to floor | updater cpu | + per block (us) | block turns p50 (us) | bare pty block "
                "p50 (us) | above bare (us) | disturbed blocks | probe p99 (us) |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    for (const BenchCase* c : s.cases) {
        if (c->ledger || c->fleet) continue;   // its figures are on its run lines
        if (c->stationUnits) {
            printStationSummary(*c, jobs, outcomes);
            continue;
        }
        std::vector<double> ratio, cpu, perBlock, blockTurns, reference, halted;
        // Each round's block turns against the bare reference of the same round.
        std::vector<double> turnsOfRound(s.runs, -1), referenceOfRound(s.runs, -1), aboveBare;
        std::string disturbed, probe;
        // Lists one whole number per run in job order, such as "0 2 1", rather than a median, so a
        // single bad run stays visible. Adding 0.5 rounds to the nearest, which holds for values
        // of 0 and above.
        auto add = [](std::string& list, double v) {
            list += (list.empty() ? "" : " ") + std::to_string((long long)(v + 0.5));
        };
        for (size_t i = 0; i < jobs.size(); ++i) {
            if (jobs[i].bench != c) continue;
            Outcome& o = outcomes[i];
            // A reference shares its bench pointer with the case's runs, so it has to be sorted
            // out here before it reaches the updater's figures.
            if (jobs[i].reference) {
                reference.push_back(quantile(o.pty.blockMicros, 0.5));
                referenceOfRound[jobs[i].round] = reference.back();
                continue;
            }
            add(probe, o.probe.p99Micros);
            if (*c->haltText) {
                halted.push_back(o.run.haltedProcessorSeconds);
                continue;
            }
            ratio.push_back(o.floorSeconds > 0 ? o.run.wallSeconds / o.floorSeconds : 0);
            cpu.push_back(cpuPercent(o.run));
            perBlock.push_back(addedPerBlockMicros(o));
            blockTurns.push_back(quantile(o.wire.blockHostMicros, 0.5));
            turnsOfRound[jobs[i].round] = blockTurns.back();
            add(disturbed, double(o.wire.disturbedBlocks));
        }
        // The processor cell holds seconds in this row, not percent, because a halted run is
        // judged by what it uses while it waits.
        if (*c->haltText) {
            std::printf("| %s | - | %s s over %.0f s of halt | - | - | - | - | - | %s |\n", c->name,
                        spread(halted, "%.3f").c_str(), HALT_WATCH_MS / 1000.0, probe.c_str());
            continue;
        }
        for (unsigned r = 0; r < s.runs; ++r) {
            // Pairs within one round, so that a slow spell that hits both is mostly cancelled: 640
            // us against 600 us counts as +40. A round lacking either side is left out.
            if (turnsOfRound[r] >= 0 && referenceOfRound[r] >= 0)
                aboveBare.push_back(turnsOfRound[r] - referenceOfRound[r]);
        }
        std::printf("| %s | %s | %s %% | %s | %s | %s | %s | %s | %s |\n", c->name, spread(ratio, "%.4f").c_str(),
                    spread(cpu, "%.2f").c_str(), spread(perBlock, "%.0f").c_str(), spread(blockTurns, "%.0f").c_str(),
                    spread(reference, "%.0f").c_str(), spread(aboveBare, "%+.0f").c_str(), disturbed.c_str(),
                    probe.c_str());
    }
}

void printFloors(const Settings& s, const std::vector<Job>& jobs, const std::vector<Outcome>& outcomes) {
    for (const BenchCase* c : s.cases) {
        for (size_t i = 0; i < jobs.size(); ++i) {
            const Outcome& o = outcomes[i];
            // Station, ledger and fleet jobs fall out here as well, because they never fill in a
            // transcript.
            if (jobs[i].bench != c || jobs[i].reference || *c->haltText || !o.wire.read) continue;
            std::printf("%s floor = wire %.2f s (%llu bytes to device, %llu from it) + waits %.3f s + device "
                        "replies %.2f s (%llu turns; set: %.2f s); %zu blocks, %llu host turns\n",
                        c->name, o.wireSeconds, (unsigned long long)o.wire.bytesFromHost,
                        (unsigned long long)o.wire.bytesToHost, o.waitsSeconds, o.replySeconds,
                        (unsigned long long)o.wire.deviceTurns, o.setReplySeconds, o.wire.blockHostMicros.size(),
                        (unsigned long long)o.wire.hostTurns);
            // One line per case is enough: the first run with a readable transcript stands for it.
            break;
        }
    }
}

int printTranscript(const Settings& s) {
    // Without --baud a byte counts as 0 us, so the wire time prints as 0.
    double byteMicros = s.transcriptBaud ? BITS_PER_BYTE * 1e6 / s.transcriptBaud : 0;
    TranscriptFigures f = readTranscript(s.transcript, byteMicros);
    if (!f.read) {
        std::fprintf(stderr, "zr48-bench: cannot read %s\n", s.transcript.c_str());
        return 1;
    }
    double wire = double(f.bytesFromHost + f.bytesToHost) * byteMicros / 1e6;
    double median = quantile(f.blockTurnMicros, 0.5);
    double p99 = quantile(f.blockTurnMicros, 0.99);
    std::printf("wire %.2f s (%llu bytes to device, %llu from it), device replies %.2f s (%llu turns), "
                "turn p50 %.0f us, p99 %.0f us (%zu turns)\nlongest silences (us):",
                wire, (unsigned long long)f.bytesFromHost, (unsigned long long)f.bytesToHost, f.deviceReplySeconds,
                (unsigned long long)f.deviceTurns, median, p99, f.blockTurnMicros.size());
    for (double g : f.longestGapsMicros) std::printf(" %.0f", g);
    std::printf("\n");
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: zr48-bench [--case NAME]... [--runs N] [--jobs N] [--dir D] [--updater P] [--sim P] "
                 "[--gaps] [--ledger-attempts N] [--fleet-attempts N] [--fleet P]\n"
                 "       zr48-bench --transcript F [--baud N]   figures of an earlier run's transcript\n"
                 "cases:");
    // Taken from the table, so a new case shows up here by itself.
    for (const BenchCase& c : CASES) std::fprintf(stderr, " %s", c.name);
    std::fprintf(stderr, "\n");
}

// Returns false for anything it cannot use, upon which main prints the usage and exits with 2.
// Otherwise s is ready to run: cases chosen and directory made, or a transcript named.
bool parse(int argc, char** argv, Settings& s) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that lacks its value matches none of the branches below and ends in the last
        // one, as an unknown option does.
        bool hasValue = i + 1 < argc;
        if (a == "--case" && hasValue) {
            std::string name = argv[++i];
            const BenchCase* found = nullptr;
            for (const BenchCase& c : CASES)
                if (name == c.name) found = &c;
            if (!found) return false;
            s.cases.push_back(found);
        } else if (a == "--jobs" && hasValue) {
            s.jobs = unsigned(std::atoi(argv[++i]));
            // atoi gives 0 for text that is not a number, so this turns away both "0" and "abc".
            if (s.jobs == 0) return false;
        } else if (a == "--runs" && hasValue) {
            s.runs = unsigned(std::atoi(argv[++i]));
            if (s.runs == 0) return false;
        } else if (a == "--dir" && hasValue) {
            s.directory = argv[++i];
        } else if (a == "--updater" && hasValue) {
            s.updater = argv[++i];
        } else if (a == "--sim" && hasValue) {
            s.sim = argv[++i];
        } else if (a == "--transcript" && hasValue) {
            s.transcript = argv[++i];
        } else if (a == "--baud" && hasValue) {
            s.transcriptBaud = unsigned(std::atoi(argv[++i]));
        } else if (a == "--ledger-attempts" && hasValue) {
            s.ledgerAttempts = std::strtoull(argv[++i], nullptr, 10);
            // strtoull gives 0 when it finds no digits, so the one test covers that too.
            if (s.ledgerAttempts == 0) return false;
        } else if (a == "--fleet-attempts" && hasValue) {
            s.fleetAttempts = std::strtoull(argv[++i], nullptr, 10);
            if (s.fleetAttempts == 0) return false;
        } else if (a == "--fleet" && hasValue) {
            s.fleet = argv[++i];
        } else if (a == "--gaps") {
            s.gaps = true;
        } else {
            return false;
        }
    }
    // Leaves before the defaults are filled in, so reading a transcript creates no directory.
    if (!s.transcript.empty()) return true;
    if (s.cases.empty())
        for (const BenchCase& c : CASES)
            if (c.byDefault) s.cases.push_back(&c);
    if (s.directory.empty()) {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in
        // place.
        char pattern[] = "/tmp/zr48-bench.XXXXXX";
        if (!mkdtemp(pattern)) return false;
        s.directory = pattern;
    }
    // Creates only the last part of the path; a directory that is already there is used as it is.
    mkdir(s.directory.c_str(), 0755);
    return true;
}

}  // namespace

// Exits with 0 when every job went well, 1 when at least one failed or a transcript could not be
// read, and 2 for a bad command line.
int main(int argc, char** argv) {
    Settings s;
    if (!parse(argc, argv, s)) {
        usage();
        return 2;
    }
    if (!s.transcript.empty()) return printTranscript(s);
    std::vector<Job> jobs = jobsFor(s);
    std::fprintf(stderr, "zr48-bench: %zu case(s) x %u run(s), %u at a time, runs in %s\n", s.cases.size(), s.runs,
                 s.jobs, s.directory.c_str());
    std::printf("device side at nice %d: %s\n", DEVICE_NICE,
                deviceRaiseAllowed() ? "raised" : "not allowed here, at the normal priority");
    // Has to run before the first job starts, since each job later asks for the wake-ups within
    // its own time span.
    startSleepProbe();
    // Given its full size before the threads start and never resized while they run. Each worker
    // writes only the element of its own job, so the results need no lock.
    std::vector<Outcome> outcomes(jobs.size());
    std::atomic<size_t> next{0};
    std::mutex progress;
    auto worker = [&]() {
        // The atomic increment hands each index to one worker. A worker that draws a number past
        // the end stops, so next may end up above jobs.size().
        for (size_t i; (i = next++) < jobs.size();) {
            const char* what = jobs[i].reference ? "pty reference for" : "run of";
            {
                // The inner block lets go of the lock before the job runs; held any longer, it
                // would make the workers take turns and --jobs would have no effect.
                std::lock_guard<std::mutex> lock(progress);
                std::fprintf(stderr, "zr48-bench: %s %s %u ...\n", what, jobs[i].bench->name, jobs[i].round + 1);
            }
            outcomes[i] = runJob(jobs[i], s);
            std::lock_guard<std::mutex> lock(progress);
            std::fprintf(stderr, "zr48-bench: %s %s %u done\n", what, jobs[i].bench->name, jobs[i].round + 1);
        }
    };
    std::vector<std::thread> threads;
    // Never starts more threads than there are jobs. With the default of 1 the jobs run one after
    // the other.
    for (unsigned j = 0; j < s.jobs && j < jobs.size(); ++j) threads.emplace_back(worker);
    // All results must be in before they are read below, and the probe must go on until the last
    // job has used it.
    for (std::thread& t : threads) t.join();
    stopSleepProbe();

    printRunHeader();
    bool failed = false;
    for (size_t i = 0; i < jobs.size(); ++i) {
        printRun(jobs[i], outcomes[i], s.gaps);
        // Only noted, so that the remaining runs and the summary are still printed.
        failed = failed || !outcomes[i].run.failure.empty();
    }
    printSummary(s, jobs, outcomes);
    std::printf("\n");
    printFloors(s, jobs, outcomes);
    std::printf(
        "floor: the bytes of the transcript at the line rate + the protocol's fixed waits + the device's own reply "
        "times in the transcript\n"
        "MiB: the updater's peak resident memory; +/block, +/turn: (wall - floor) over the blocks, over all host "
        "turns\n"
        "blk p50, p99: a block's host turns (from the device's last checksum or go-on byte to the host's next byte), "
        "summed, less the answer bytes' own time on the line\n"
        "pty reference: the same turns between a minimal host and device on a bare pty, in the case's shape and "
        "pacing\n"
        "above bare: a round's block turns p50 less the bare reference's p50 of the same round\n"
        "disturbed: blocks with a turn of %.0f ms or more; late50/99/max: how late (us) the wake-ups of a thread "
        "sleeping 1 ms at a time came during the run\n",
        DISTURBED_TURN_MICROS / 1000);
    return failed ? 1 : 0;
}
