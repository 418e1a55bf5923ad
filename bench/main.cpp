// zr48-bench: full updates against zr48-sim, timed against what the wire and
// the protocol's own waits allow. Not a test: a run takes minutes.
//
//   zr48-bench [--case NAME]... [--jobs N] [--dir D] [--updater P] [--sim P] [--gaps]
//   zr48-bench --transcript F [--baud N]
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "package_layout.h"
#include "pty_reference.h"
#include "transcript_figures.h"

namespace {

// The protocol's fixed waits in a full update, in seconds: after the device
// check, after the answer byte, the four SPI segment headers (1 s after the
// length, 1 s and 3 s after the address, 1 s after the mode), the bootloader
// header (1 s, then 1 s and 3 s), and in variant 2 the second before the
// bootloader's sum is read.
constexpr double CHECK_WAIT_S = 1;
constexpr double ANSWER_WAIT_S = 1;
constexpr double SPI_SEGMENT_WAIT_S = 1 + 1 + 3 + 1;
constexpr int SPI_SEGMENTS = 4;
constexpr double BOOT_HEADER_WAIT_S = 1 + 1 + 3;
constexpr double BOOT_VERIFY_WAIT_S = 1;
// The device installs its new bootloader: length / 466 + 5 seconds.
constexpr double BOOTLOADER_FINISH_S = double(float(float(PACKAGE_BOOTLOADER_LENGTH) / 466.0f) + 5.0f);
constexpr int BITS_PER_BYTE = 10;  // 8N1
constexpr int RUN_LIMIT_MS = 15 * 60 * 1000;
constexpr int HALT_WATCH_MS = 5000;
constexpr int REFERENCE_TURNS = 500;
constexpr double BLOCK_ON_LINE_MICROS = 256 * 1e6 * BITS_PER_BYTE / 115200;
constexpr double LINE_BYTE_MICROS = 1e6 * BITS_PER_BYTE / 115200;

struct BenchCase {
    const char* name;
    const char* bootloader;  // the device's bootloader version decides the variant
    int variant;
    unsigned baud;           // 0: the pseudo-terminal unpaced
    const char* latencyMs;   // turnaround of the device's side, "" for none
    const char* fault;       // a fault that halts the run, "" for none
    const char* haltText;
};

const BenchCase CASES[] = {
    {"v1-115200", "1.2", 1, 115200, "", "", ""},
    {"v2-115200", "1.3", 2, 115200, "", "", ""},
    {"v2-pty", "1.3", 2, 0, "", "", ""},
    {"v2-115200-lat2", "1.3", 2, 115200, "2", "", ""},
    {"v2-115200-lat16", "1.3", 2, 115200, "16", "", ""},
    {"halted", "1.3", 2, 0, "", "spi-erase-echo=wrong", "Updata1 Error"},
};

struct Settings {
    std::string updater = ZR48_UPDATE_BIN;
    std::string sim = ZR48_SIM_BIN;
    std::string directory;
    unsigned jobs = 2;
    bool gaps = false;
    std::vector<const BenchCase*> cases;
    std::string transcript;  // only read this transcript of an earlier run
    unsigned transcriptBaud = 0;
};

struct Outcome {
    const BenchCase* bench = nullptr;
    RunResult run;
    TranscriptFigures wire;
    double waitsSeconds = 0;
    double wireSeconds = 0;
    double replySeconds = 0;     // measured from the transcript
    double setReplySeconds = 0;  // as configured: latency per turn and erase times
    double floorSeconds = 0;
};

double fixedWaits(const BenchCase& c) {
    double waits = CHECK_WAIT_S + ANSWER_WAIT_S + SPI_SEGMENTS * SPI_SEGMENT_WAIT_S + BOOT_HEADER_WAIT_S +
                   BOOTLOADER_FINISH_S;
    if (c.variant == 2) waits += BOOT_VERIFY_WAIT_S;
    return waits;
}

RunRequest requestFor(const BenchCase& c, const Settings& s) {
    RunRequest r;
    r.updater = s.updater;
    r.sim = s.sim;
    r.directory = s.directory + "/" + c.name;
    // The simulator keeps the line until the updater lets go of it, so the
    // transcript covers the whole run.
    r.simOptions = {"--software", "3.1", "--bootloader", c.bootloader, "--linger-ms", "300000"};
    if (c.baud) r.simOptions.insert(r.simOptions.end(), {"--baud", std::to_string(c.baud)});
    if (*c.latencyMs) r.simOptions.insert(r.simOptions.end(), {"--latency-ms", c.latencyMs});
    if (*c.fault) r.simOptions.insert(r.simOptions.end(), {"--fault", c.fault});
    // Yes to the update, then the key that closes the program, typed ahead.
    r.keys = "Yk";
    r.haltText = c.haltText;
    r.haltWatchMs = HALT_WATCH_MS;
    r.limitMs = RUN_LIMIT_MS;
    return r;
}

bool reportSays(const std::string& report, const char* field) { return report.find(field) != std::string::npos; }

Outcome runCase(const BenchCase& c, const Settings& s) {
    Outcome o;
    o.bench = &c;
    o.run = runUpdate(requestFor(c, s));
    const double byteSeconds = c.baud ? double(BITS_PER_BYTE) / c.baud : 0;
    o.wire = readTranscript(o.run.transcriptPath, byteSeconds * 1e6);
    if (*c.haltText) {
        if (o.run.failure.empty() && !o.run.halted) o.run.failure = "did not halt";
        return o;
    }
    std::string report = readWholeFile(o.run.reportPath);
    if (o.run.failure.empty()) {
        if (!o.run.exited || o.run.exitCode != 0)
            o.run.failure = "updater exit " + std::to_string(o.run.exitCode);
        else if (!reportSays(report, "\"spi\": \"identical\"") || !reportSays(report, "\"app\": \"identical\"") ||
                 !reportSays(report, "\"boot\": \"identical\"") || !reportSays(report, "\"violationCount\": 0,"))
            o.run.failure = "the device did not get identical images (see " + o.run.reportPath + ")";
        else if (!o.wire.read)
            o.run.failure = "no transcript";
    }
    o.waitsSeconds = fixedWaits(c);
    o.wireSeconds = double(o.wire.bytesFromHost + o.wire.bytesToHost) * byteSeconds;
    double latency = *c.latencyMs ? std::atof(c.latencyMs) / 1000.0 : 0;
    o.setReplySeconds = double(o.wire.deviceTurns) * latency + o.wire.deviceBusySeconds;
    o.replySeconds = o.wire.deviceReplySeconds;
    o.floorSeconds = o.waitsSeconds + o.wireSeconds + o.replySeconds;
    return o;
}

void printOutcome(Outcome& o, bool gaps, const PtyReference& reference) {
    const RunResult& r = o.run;
    double cpu = r.userSeconds + r.systemSeconds;
    if (*o.bench->haltText) {
        std::printf("%-16s halted: processor time %.3f s over %.1f s of halt%s%s\n", o.bench->name,
                    r.haltedProcessorSeconds, HALT_WATCH_MS / 1000.0, r.failure.empty() ? "" : "  FAILED: ",
                    r.failure.c_str());
        return;
    }
    double median = quantile(o.wire.blockTurnMicros, 0.5);
    double p99 = quantile(o.wire.blockTurnMicros, 0.99);
    std::printf("%-16s %8.2f %8.2f %7.4f %7.2f %7.2f %6.2f%% %7ld %8.0f %8.0f %6zu", o.bench->name, r.wallSeconds,
                o.floorSeconds, o.floorSeconds > 0 ? r.wallSeconds / o.floorSeconds : 0,
                r.wallSeconds - o.floorSeconds, cpu,
                r.wallSeconds > 0 ? 100 * cpu / r.wallSeconds : 0, r.maxRssKiB, median, p99,
                o.wire.blockTurnMicros.size());
    if (!r.failure.empty()) std::printf("  FAILED: %s", r.failure.c_str());
    std::printf("\n");
    std::printf("%-16s   floor = wire %.2f s (%llu bytes to device, %llu from it) + waits %.3f s + device "
                "replies %.2f s (%llu turns; set: %.2f s); cpu user %.2f s, system %.2f s\n",
                "", o.wireSeconds, (unsigned long long)o.wire.bytesFromHost, (unsigned long long)o.wire.bytesToHost,
                o.waitsSeconds, o.replySeconds, (unsigned long long)o.wire.deviceTurns, o.setReplySeconds,
                r.userSeconds, r.systemSeconds);
    if (o.wire.hostTurns > 0) {
        std::printf("%-16s   added per host turn %.0f us (%llu turns); a bare pty turn on this machine: mean %.0f us\n",
                    "", 1e6 * (r.wallSeconds - o.floorSeconds) / double(o.wire.hostTurns),
                    (unsigned long long)o.wire.hostTurns, reference.meanMicros);
    }
    if (gaps) {
        std::printf("%-16s   longest silences (us):", "");
        for (double g : o.wire.longestGapsMicros) std::printf(" %.0f", g);
        std::printf("\n");
    }
}

int printTranscript(const Settings& s) {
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
                 "usage: zr48-bench [--case NAME]... [--jobs N] [--dir D] [--updater P] [--sim P] [--gaps]\n"
                 "       zr48-bench --transcript F [--baud N]   figures of an earlier run's transcript\n"
                 "cases:");
    for (const BenchCase& c : CASES) std::fprintf(stderr, " %s", c.name);
    std::fprintf(stderr, "\n");
}

bool parse(int argc, char** argv, Settings& s) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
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
            if (s.jobs == 0) return false;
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
        } else if (a == "--gaps") {
            s.gaps = true;
        } else {
            return false;
        }
    }
    if (!s.transcript.empty()) return true;
    if (s.cases.empty())
        for (const BenchCase& c : CASES) s.cases.push_back(&c);
    if (s.directory.empty()) {
        char pattern[] = "/tmp/zr48-bench.XXXXXX";
        if (!mkdtemp(pattern)) return false;
        s.directory = pattern;
    }
    mkdir(s.directory.c_str(), 0755);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (!parse(argc, argv, s)) {
        usage();
        return 2;
    }
    if (!s.transcript.empty()) return printTranscript(s);
    std::fprintf(stderr, "zr48-bench: %zu case(s), %u at a time, runs in %s\n", s.cases.size(), s.jobs,
                 s.directory.c_str());
    // Measured before the runs, on the machine as it is loaded now.
    PtyReference reference = measurePtyTurn(REFERENCE_TURNS, LINE_BYTE_MICROS, BLOCK_ON_LINE_MICROS);
    std::vector<Outcome> outcomes(s.cases.size());
    std::atomic<size_t> next{0};
    std::mutex progress;
    auto worker = [&]() {
        for (size_t i; (i = next++) < s.cases.size();) {
            {
                std::lock_guard<std::mutex> lock(progress);
                std::fprintf(stderr, "zr48-bench: %s ...\n", s.cases[i]->name);
            }
            outcomes[i] = runCase(*s.cases[i], s);
            std::lock_guard<std::mutex> lock(progress);
            std::fprintf(stderr, "zr48-bench: %s done in %.1f s\n", s.cases[i]->name, outcomes[i].run.wallSeconds);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < s.jobs && j < s.cases.size(); ++j) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();

    std::printf("%-16s %8s %8s %7s %7s %7s %7s %7s %8s %8s %6s\n", "case", "wall s", "floor s", "ratio", "added s", "cpu s",
                "cpu", "peak KiB", "turn p50", "turn p99", "turns");
    bool failed = false;
    for (Outcome& o : outcomes) {
        printOutcome(o, s.gaps, reference);
        failed = failed || !o.run.failure.empty();
    }
    if (reference.measured)
        std::printf("bare pty turn (no updater: a minimal host answers two bytes %.0f us apart that follow %.0f ms "
                    "of quiet): p50 %.0f us, p99 %.0f us, mean %.0f us\n",
                    LINE_BYTE_MICROS, BLOCK_ON_LINE_MICROS / 1000, reference.medianMicros, reference.p99Micros,
                    reference.meanMicros);
    std::printf("floor: the bytes of the transcript at the line rate + the protocol's fixed waits + the device's own "
                "reply times in the transcript; added: wall - floor\n");
    std::printf("turn: microseconds from the device's last checksum or go-on/confirmation byte of a block to the "
                "host's next byte (paced cases include the byte's own 87 us)\n");
    return failed ? 1 : 0;
}
