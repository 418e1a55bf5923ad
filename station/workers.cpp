#include "station/workers.h"

#include "app/unattended.h"
#include "app/verification_elsewhere.h"
#include "station/attempt_logs.h"
#include "station/station_watch.h"

namespace {

WorkerSettings settings;

constexpr uint32_t READ_CHUNK = 4096;

void takeLine(Slot& slot, const std::string& line, int64_t nowMs) {
    WorkerEvent event = readWorkerEvent(line);
    if (event.kind == EventKind::Identified) {
        const char key = answerForUnit(slot, event, nowMs);
        // A worker that has gone takes no answer; its end tells the rest.
        if (key != KEY_LATER) platformWritePipe(slot.worker.process.input, answerLine(key, slot));
        // What the unit reported here is the answer that its attempt's worker waits for.
        if (Slot* attempt = verificationAwaiting(slot, event))
            platformWritePipe(attempt->worker.process.input,
                              answeredElsewhereLine({event.serial, event.software, event.bootloader, slot.port}));
        tellEventTaken(slot, event, line);
        return;
    }
    // A byte lost in the identification leaves versions and a protocol
    // variant read from the wrong bytes, and no serial number to tell: the
    // worker waits for its answer all the same, and gets N.
    if (event.kind == EventKind::Step && event.step == "identification" && event.state == "failed")
        platformWritePipe(slot.worker.process.input, answerLine(KEY_NO, slot));
    takeWorkerEvent(slot, event, nowMs);
    tellEventTaken(slot, event, line);
}

void closeOutput(Slot& slot) {
    platformClosePipe(slot.worker.process.output);
    slot.worker.outputOpen = false;
}

}  // namespace

void setWorkerSettings(const WorkerSettings& workerSettings) { settings = workerSettings; }

std::vector<std::string> workerArguments(const std::string& port, const std::string& label, const std::string& logPath) {
    std::vector<std::string> arguments = {"--port", label.empty() ? port : port + "=" + label,
                                          "--batch", "--station-worker", "--events", "-", "--log", logPath};
    if (!settings.recordsPath.empty()) arguments.insert(arguments.end(), {"--records", settings.recordsPath});
    if (!settings.reportDir.empty()) arguments.insert(arguments.end(), {"--report-dir", settings.reportDir});
    if (!settings.operatorName.empty()) arguments.insert(arguments.end(), {"--operator", settings.operatorName});
    if (settings.verify) arguments.push_back("--verify");
    return arguments;
}

std::string answerLine(char key, const Slot& slot) {
    std::string line(1, key);
    if (key == KEY_NO && !slot.declineReason.empty()) line += " " + slot.declineReason;
    if (key == KEY_YES && slot.fleetUnreachable) line += " " + std::string(FLEET_UNREACHABLE_WORDS);
    return line + "\n";
}

void answerUnitsWaitingForFleet(int64_t nowMs) {
    for (Slot& slot : stationSlots) {
        if (!slot.working) continue;
        const char key = answerWaitingUnit(slot, nowMs);
        if (key && key != KEY_LATER) platformWritePipe(slot.worker.process.input, answerLine(key, slot));
    }
}

bool startWorker(Slot& slot, int64_t nowMs) {
    beginSession(slot, nowMs);
    slot.worker.logStamp = logStamp();
    slot.worker.logPath = sessionLogPath(slot.port, slot.worker.logStamp);
    if (!platformStartProcess(settings.program, workerArguments(slot.port, slot.label, slot.worker.logPath),
                              slot.worker.process)) {
        slot.working = false;
        slot.note = "cannot start " + settings.program;
        slot.nextCheckMs = nowMs + UNAVAILABLE_RECHECK_MS;
        return false;
    }
    slot.worker.outputOpen = true;
    return true;
}

void readWorker(Slot& slot, int64_t nowMs) {
    char data[READ_CHUNK];
    while (slot.worker.outputOpen) {
        IoResult got = platformReadPipe(slot.worker.process.output, data, READ_CHUNK);
        // Bytes that came with a failed read are still taken below; the loop then ends because the
        // output is closed.
        if (!got.ok) closeOutput(slot);
        if (got.count == 0) return;
        slot.worker.pending.append(data, got.count);
        // A read may end inside a line: from "{a}\n{b" the line "{a}" is taken and "{b" stays in
        // pending until the rest arrives.
        for (size_t end; (end = slot.worker.pending.find('\n')) != std::string::npos;) {
            std::string line = slot.worker.pending.substr(0, end);
            slot.worker.pending.erase(0, end + 1);
            takeLine(slot, line, nowMs);
        }
    }
}

void collectWorker(Slot& slot, int64_t nowMs) {
    // A process that has ended is not collected while its output is open, so its last events are
    // counted before the session ends.
    if (slot.worker.outputOpen) return;
    int exitCode = 0;
    if (!platformProcessEnded(slot.worker.process.process, exitCode)) return;
    platformClosePipe(slot.worker.process.input);
    endSession(slot, exitCode, nowMs);
    settleSessionLog(slot);
}

void endWorker(Slot& slot) {
    // The station may ask again on every turn of its loop; the process is ended once.
    if (slot.worker.endedByStation) return;
    slot.worker.endedByStation = true;
    // The pipes stay open here: what the worker wrote before is still read, and collectWorker
    // closes the session later.
    platformEndProcess(slot.worker.process.process);
}

std::vector<PipeHandle> workerPipes() {
    std::vector<PipeHandle> pipes;
    // A worker whose output has closed has nothing to wait on, though its slot is still working
    // until collectWorker finds the process ended.
    for (const Slot& slot : stationSlots)
        if (slot.working && slot.worker.outputOpen) pipes.push_back(slot.worker.process.output);
    return pipes;
}
