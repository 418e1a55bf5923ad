#include "app/program.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/options.h"
#include "app/search_ports.h"
#include "app/unattended.h"
#include "console/output.h"
#include "platform/platform.h"
#include "records/attempt.h"
#include "records/attempt_history.h"
#include "records/exit_codes.h"
#include "records/ledger.h"
#include "records/ledger_export.h"
#include "records/program_identity.h"
#include "records/report_dir.h"
#include "records/run_events.h"
#include "records/run_report.h"

namespace {

int usageError(const std::string& error) {
    std::fprintf(stderr, "zr48-update: %s\n%s", error.c_str(), USAGE_HINT);
    return EXIT_USAGE;
}

// In search order: the search tries the system's list from its end.
int listPorts() {
    std::vector<PortDescription> ports = platformDescribePorts();
    // Counts down without letting the unsigned index pass below zero: three ports give 2, 1, 0,
    // and an empty list skips the loop.
    for (size_t i = ports.size(); i-- > 0;) {
        std::string line = ports[i].name;
        if (!ports[i].details.empty()) line += "  " + ports[i].details;
        std::printf("%s\n", line.c_str());
    }
    return EXIT_RUN_ENDED;
}

// Options that name one file would have one empty or replace the other: the
// log and the event stream are emptied as they begin and the report is
// replaced, each of which would wipe a ledger kept for years.
bool oneFileTwice(const Options& options, std::string& error) {
    struct Named {
        const char* option;
        std::string path;   // empty: not written
    };
    const bool logGiven = !options.logPath.empty();
    const Named records = {"--records", options.recordsPath};
    const Named report = {"--report", options.reportPath};
    const Named events = {"--events", options.eventsPath == STANDARD_OUTPUT_PATH ? "" : options.eventsPath};
    const Named log = {"--log", logGiven ? options.logPath : LOG_FILE_NAME};
    const struct {
        const Named& first;
        const Named& second;
    } pairs[] = {{records, events}, {records, report}, {records, log}, {report, log}};
    for (const auto& pair : pairs) {
        if (pair.first.path.empty() || pair.second.path.empty() ||
            !platformSameFile(pair.first.path, pair.second.path))
            continue;
        if (&pair.second == &log && !logGiven)
            error = std::string("option '") + pair.first.option + "' names the log's file, " + LOG_FILE_NAME;
        else
            error = std::string("options '") + pair.first.option + "' and '" + pair.second.option +
                    "' name the same file";
        return true;
    }
    return false;
}

// Ports named by --port none of which the system has: said at once, as no
// search would ever find a unit on them. One of several that is there is
// searched with the others, as a unit may come to the missing ones; a
// worker's port is the station's to watch; the plain run searches as it
// always has.
bool namesNoSuchPort(const Options& options) {
    if (options.stationWorker || options.ports.empty()) return false;
    std::string missing;
    for (const std::string& port : options.ports) {
        if (platformPortAccess(port) != PortAccess::Missing) return false;
        missing += (missing.empty() ? "" : ", ") + port;
    }
    std::fprintf(stderr, "zr48-update: no such port: %s\n", missing.c_str());
    return true;
}

int runWithOptions(const Options& options) {
    noteRunStart();
    beginAttempt();
    std::string error;
    if (oneFileTwice(options, error)) return usageError(error);
    if (namesNoSuchPort(options)) return EXIT_DEVICE_NOT_FOUND;
    // Records that cannot be written are refused before anything is sent; the
    // event stream last, so that it is not begun for a run refused.
    if (!options.reportPath.empty() && !beginReport(options.reportPath, error))
        return usageError("option '--report': cannot write " + options.reportPath + ": " + error);
    if (!openAttemptRecords(options, error)) return usageError(error);
    if (!options.eventsPath.empty() && !openEventStream(options.eventsPath, error))
        return usageError("option '--events': cannot write " + options.eventsPath + ": " + error);
    prepareRun(options);
    // The records name the device's port.
    if (!options.ports.empty() || options.verbose || recordsAsked(options))
        watchSearchPorts(options.ports, options.verbose, options.portLabels);
    RunSettings settings;
    settings.logPath = options.logPath;
    settings.showBootloaderWait = options.verbose;
    settings.haltDialogueAtTimeOut = options.batch;
    settings.verify = options.verify;
    settings.stationWorker = options.stationWorker;
    const int exitCode = exitCodeOfRun(runUpdate(settings));
    recordRunEnd(exitCode);
    return exitCode;
}

}  // namespace

// The callee leaves its reason in error, which is then wrapped with the option and path. The
// ledger is opened last, so a failure there leaves the report directory already prepared.
bool openAttemptRecords(const Options& options, std::string& error) {
    if (!options.reportDir.empty() && !prepareReportDir(options.reportDir, error)) {
        error = "option '--report-dir': cannot write into " + options.reportDir + ": " + error;
        return false;
    }
    if (!options.recordsPath.empty() && !openLedger(options.recordsPath, options.operatorName, error)) {
        error = "option '--records': cannot append to " + options.recordsPath + ": " + error;
        return false;
    }
    return true;
}

int runProgram(int argc, char* argv[], StationRunner runStation) {
    // Without arguments: the run as it has always been.
    if (argc <= 1) return runUpdate();
    // An operator's name, a label or a path in letters of any script.
    std::vector<std::string> arguments = platformArguments(argc, argv);
    std::vector<char*> words;
    for (std::string& argument : arguments) words.push_back(&argument[0]);
    words.push_back(nullptr);
    Options options;
    std::string error;
    if (!parseOptions(int(arguments.size()), words.data(), options, error)) return usageError(error);
    if (options.help) {
        std::fputs(helpText().c_str(), stdout);
        return EXIT_RUN_ENDED;
    }
    if (options.version) {
        std::fputs(versionReport().c_str(), stdout);
        return EXIT_RUN_ENDED;
    }
    if (options.listPorts) return listPorts();
    if (options.exportCsv) return printLedgerCsv(options.recordsPath, options.since);
    if (!options.historySerial.empty()) return printHistory(serialAsShown(options.historySerial), options.recordsPath);
    if (options.station) return runStation(options);
    return runWithOptions(options);
}
