/*
 * Sends the ledger's whole lines to the fleet from one loop, which runs on its own thread or, when
 * none was started, on the thread that finishes. openFleetSender comes first and fills `sending`;
 * until it has opened, starting and finishing do nothing and the state line is empty. Each turn
 * opens the ledger afresh, checks the place, posts the lines after it and moves the place on only
 * after a 200, so a batch whose answer was lost goes out again. The loop alone moves the place
 * once it runs; the figures shown and the deadline are shared under `lock`.
 */
#include "uplink/fleet_sender.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/options.h"
#include "http/fleet_call.h"
#include "http/http_access.h"
#include "platform/platform.h"
#include "uplink/fleet_place.h"

namespace {

constexpr const char* INGEST_PATH = "/api/ingest";
constexpr const char* INGEST_TYPE = "application/x-ndjson";
// A batch: at most this many lines, and no more bytes than this unless its one line is longer.
constexpr size_t BATCH_LINES = 1000;
constexpr size_t BATCH_BYTES = 1024 * 1024;
constexpr std::chrono::milliseconds FIRST_PAUSE{1000}, LONGEST_PAUSE{60000};
constexpr std::chrono::milliseconds CALL_LIMIT{10000};
// How often the whole of the acknowledged part is checked against its hash.
constexpr std::chrono::seconds PLACE_CHECK_EVERY{60};

struct Sending {
    std::string url, token, caFile, ledgerPath;
    FleetPlace place;
    bool open = false;
    // What is shown; under `lock`.
    size_t waiting = 0;
    std::time_t allSentAt = 0;      // 0: not yet all sent
    std::time_t failingSince = 0;   // 0: the last exchange went through
    std::string failure;            // why the fleet is unreachable
    std::string refusal;            // non-empty: the sending has stopped
};

Sending sending;
std::mutex lock;
std::condition_variable wake;
// Atomic because the loop also reads it without `lock`; it is set under `lock` all the same, so
// that pauseFor cannot miss the wake between its test and its wait.
std::atomic<bool> finishing{false};
// The sending ends by then; set when it is to finish. Under `lock`.
std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
std::thread sender;
bool threadStarted = false;

std::string clockText(std::time_t when) {
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", std::localtime(&when));
    return text;
}

// The whole lines from `offset`, up to a batch; `lines` counted.
std::string batchFrom(std::ifstream& ledger, uint64_t offset, size_t& lines) {
    ledger.clear();
    ledger.seekg(std::streamoff(offset));
    std::string batch, line;
    lines = 0;
    while (lines < BATCH_LINES && std::getline(ledger, line)) {
        if (ledger.eof()) break;   // no line end yet: an append may be under way
        // The 1 counts the line end. After a line of 600,000 bytes, one of 500,000 would make
        // 1,100,002, over 1,048,576, and is left to the next batch. The first line passes at any
        // size, or a longer one would hold up the ledger for good.
        if (lines > 0 && batch.size() + line.size() + 1 > BATCH_BYTES) break;
        batch += line + "\n";
        ++lines;
    }
    return batch;
}

// The whole lines that wait from `offset` on.
size_t linesAfter(std::ifstream& ledger, uint64_t offset) {
    // batchFrom may have run into the end and left the stream failed, and seekg does not move a
    // failed stream.
    ledger.clear();
    ledger.seekg(std::streamoff(offset));
    size_t count = 0;
    char piece[1 << 16];
    // The last piece is usually short, which fails the read but still leaves a count above 0; the
    // read after it gives 0 and ends the loop.
    while (ledger.read(piece, sizeof piece) || ledger.gcount() > 0)
        for (std::streamsize i = 0; i < ledger.gcount(); ++i) count += piece[i] == '\n';
    return count;
}

std::string replyText(const HttpResponse& response) {
    const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) return body["error"];
    // Without a line end, find gives npos and the whole body is taken.
    return response.body.substr(0, response.body.find('\n'));
}

std::chrono::steady_clock::time_point sendingDeadline() {
    std::lock_guard<std::mutex> hold(lock);
    return deadline;
}

enum class Sent { held, away, refused };

Sent sendBatch(const std::string& batch, std::string& why) {
    HttpCall call;
    call.method = "POST";
    call.url = sending.url + INGEST_PATH;
    call.headers = {{"Content-Type", INGEST_TYPE}, {"Authorization", "Bearer " + sending.token}};
    call.body = batch;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sendingDeadline() - std::chrono::steady_clock::now());
    // With 4 s left the call gets 4 s instead of 10; with the deadline already past it gets 1 ms,
    // never zero or less.
    call.timeLimit = std::max(std::chrono::milliseconds(1), std::min(CALL_LIMIT, left));
    call.caFile = sending.caFile;
    HttpResponse response;
    std::string error;
    const HttpOutcome outcome = fleetCall(call, response, error);
    if (outcome == HttpOutcome::timedOut) why = "no answer";
    if (outcome != HttpOutcome::answered) {
        if (why.empty()) why = error;
        return Sent::away;
    }
    if (response.status == 200) return Sent::held;
    why = std::to_string(response.status) + " " + replyText(response);
    if (response.status == 401) why = "token refused";
    // A 4xx ends the loop through refused(); any other status, such as 503, counts as away and the
    // same lines are tried again.
    return response.status >= 400 && response.status < 500 ? Sent::refused : Sent::away;
}

void noteFailure(const std::string& why, bool refused) {
    std::lock_guard<std::mutex> hold(lock);
    if (refused) sending.refusal = why;
    // Set by the first failure in a row and kept by the later ones, so the time shown is when the
    // trouble began.
    if (!sending.failingSince) sending.failingSince = std::time(nullptr);
    sending.failure = why;
}

// A ledger cut below the place, or replaced, is sent again from its start.
void checkPlace(uint64_t ledgerSize, bool whole) {
    if (sending.place.offset == 0) return;
    // The size is compared on each turn, as it costs nothing; the hash needs a read of everything
    // up to the place and waits for a `whole` turn. With the place at 5000, a ledger of 4200 bytes
    // goes back to the start at once.
    if (ledgerSize >= sending.place.offset && (!whole || ledgerHoldsPlace(sending.ledgerPath, sending.place)))
        return;
    sending.place = {0, EMPTY_PLACE_HASH};
    std::string error;
    writeFleetPlace(sending.ledgerPath, sending.place, error);
}

// One batch or none; false when the fleet could not take it (the caller pauses).
bool sendTurn(bool checkWhole, bool& allSent) {
    allSent = false;
    std::ifstream ledger(platformPath(sending.ledgerPath), std::ios::binary);
    ledger.seekg(0, std::ios::end);
    const uint64_t size = ledger ? uint64_t(ledger.tellg()) : 0;
    checkPlace(size, checkWhole);
    size_t lines = 0;
    const std::string batch = ledger ? batchFrom(ledger, sending.place.offset, lines) : "";
    {
        std::lock_guard<std::mutex> hold(lock);
        // Counted from the same place as the batch, so the batch's own lines are included until
        // the fleet has them.
        sending.waiting = ledger ? linesAfter(ledger, sending.place.offset) : 0;
    }
    if (lines == 0) {
        allSent = true;
        std::lock_guard<std::mutex> hold(lock);
        // An idle turn leaves an earlier time alone, so the line shows when the last line went out
        // and not when the loop last looked.
        if (!sending.allSentAt || sending.failingSince) sending.allSentAt = std::time(nullptr);
        sending.failingSince = 0;
        return true;
    }
    std::string why;
    const Sent sent = sendBatch(batch, why);
    if (sent != Sent::held) {
        noteFailure(why, sent == Sent::refused);
        return false;
    }
    // The batch holds its line ends and the ledger is read as binary, so its size is a count of
    // ledger bytes: from 500, two lines of 99 characters lead to 700.
    sending.place = {sending.place.offset + batch.size(), placeHash(sending.place.hash, batch)};
    std::string error;
    writeFleetPlace(sending.ledgerPath, sending.place, error);
    std::lock_guard<std::mutex> hold(lock);
    sending.waiting -= lines;
    sending.failingSince = 0;
    sending.allSentAt = sending.waiting ? 0 : std::time(nullptr);
    return true;
}

bool refused() {
    std::lock_guard<std::mutex> hold(lock);
    return !sending.refusal.empty();
}

// Waits `pause`, or until the deadline, which finishing brings near; false
// once the deadline has passed.
bool pauseFor(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> hold(lock);
    // Told to finish, it tries again at once.
    const bool wasFinishing = finishing;
    // True only when finishing began during this pause. Later pauses run their length or to the
    // deadline, so a fleet that is away is not called without a rest.
    wake.wait_until(hold, std::min(std::chrono::steady_clock::now() + pause, deadline),
                    [wasFinishing] { return finishing && !wasFinishing; });
    return std::chrono::steady_clock::now() < deadline;
}

// Sends until the deadline; once finishing, only until all is sent.
void sendUntilDeadline() {
    std::chrono::milliseconds pause = FIRST_PAUSE;
    // Due at once, so that a place read from the file is checked against its hash before the first
    // batch relies on it.
    auto nextWholeCheck = std::chrono::steady_clock::now();
    while (!refused() && std::chrono::steady_clock::now() < sendingDeadline()) {
        const bool checkWhole = std::chrono::steady_clock::now() >= nextWholeCheck;
        if (checkWhole) nextWholeCheck = std::chrono::steady_clock::now() + PLACE_CHECK_EVERY;
        bool allSent = false;
        if (sendTurn(checkWhole, allSent)) {
            pause = FIRST_PAUSE;
            // More lines may wait, so the next batch follows without a pause.
            if (!allSent) continue;
            if (finishing) return;
            if (!pauseFor(FIRST_PAUSE)) return;
            continue;
        }
        if (!pauseFor(pause)) return;
        // The pauses run 1, 2, 4, 8, 16, 32 and then 60 s, until a turn succeeds.
        pause = std::min(pause * 2, LONGEST_PAUSE);
    }
}

}  // namespace

bool openFleetSender(const Options& options, std::string& error) {
    // No URL is no error: `open` stays false.
    if (options.fleetUrl.empty()) return true;
    std::string token;
    if (!readTokenFile(options.fleetTokenPath, "--fleet-token", token, error)) return false;
    if (!options.fleetCaPath.empty() && !std::ifstream(platformPath(options.fleetCaPath))) {
        error = "option '--fleet-ca': cannot read " + options.fleetCaPath;
        return false;
    }
    // INGEST_PATH begins with a slash, so one left here would be doubled.
    std::string url = options.fleetUrl;
    while (!url.empty() && url.back() == '/') url.pop_back();
    sending.url = url;
    sending.token = token;
    sending.caFile = options.fleetCaPath;
    sending.ledgerPath = options.recordsPath;
    sending.place = readFleetPlace(options.recordsPath);
    sending.open = true;
    return true;
}

bool fleetSenderOpen() { return sending.open; }

void startFleetSender() {
    if (!sending.open || threadStarted) return;
    threadStarted = true;
    sender = std::thread(sendUntilDeadline);
}

void finishFleetSender(std::chrono::milliseconds limit) {
    if (!sending.open) return;
    {
        std::lock_guard<std::mutex> hold(lock);
        finishing = true;
        deadline = std::chrono::steady_clock::now() + limit;
    }
    wake.notify_all();
    // `finishing` is already set, so the loop run here returns once all is sent, or at the
    // deadline.
    if (!threadStarted) {
        sendUntilDeadline();
        return;
    }
    sender.join();
    threadStarted = false;
}

void finishFleetRun() { finishFleetSender(FLEET_FINISH_LIMIT); }

std::string fleetStateLine() {
    if (!sending.open) return "";
    std::lock_guard<std::mutex> hold(lock);
    const std::string waiting = std::to_string(sending.waiting) + (sending.waiting == 1 ? " line" : " lines") + " waiting";
    // Tested first because a refusal also sets failingSince and would otherwise be shown as
    // unreachable.
    if (!sending.refusal.empty())
        return "fleet: sending stopped, " + sending.refusal + " (" + waiting + ")";
    if (sending.failingSince)
        return "fleet: " + waiting + ", unreachable since " + clockText(sending.failingSince) + " (" + sending.failure + ")";
    // allSentAt may still hold an older time while new lines wait for their batch, so the count is
    // tested too.
    if (sending.allSentAt && sending.waiting == 0) return "fleet: all sent " + clockText(sending.allSentAt);
    return "fleet: " + waiting;
}
