#include "fleet/fleet_events.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "fleet/database.h"
#include "fleet/ingest.h"

namespace {

// How often the thread looks up from its wait, to see whether it is to end.
constexpr int WAIT_SLICE_MS = 200;
// Records read at a time when catching up.
constexpr int RECORDS_A_READ = 500;

const Statement NEWEST = {"feed_newest", "SELECT coalesce(max(last_change), 0) FROM attempts"};
const Statement ARRIVED = {"feed_arrived",
                           "SELECT last_change, (coalesce(ended, started) || jsonb_build_object('station', station))::text "
                           "FROM attempts WHERE last_change > $1 ORDER BY last_change LIMIT $2"};

std::mutex feedMutex;
std::deque<FeedMessage> kept;   // under feedMutex, numbers rising
uint64_t newest = 0;            // under feedMutex: the last arrival read
uint64_t dropped = 0;           // under feedMutex: the number of the last message no longer kept
bool started = false;           // the thread's own: newest has been read once

std::atomic<bool> ending{false};
std::thread thread;

std::string messageText(uint64_t number, const char* record) {
    return "id: " + std::to_string(number) + "\nevent: record\ndata: " + record + "\n\n";
}

// The records above `newest` into the kept messages; false when the database did not answer.
bool readArrived() {
    for (;;) {
        uint64_t above;
        {
            std::lock_guard<std::mutex> lock(feedMutex);
            above = newest;
        }
        std::vector<FeedMessage> read;
        std::string error;
        const DatabaseOutcome outcome = inTransaction(
            [&](pqxx::work& tx) {
                for (const auto& row : runStatement(tx, ARRIVED, above, RECORDS_A_READ))
                    read.push_back({row[0].as<uint64_t>(), messageText(row[0].as<uint64_t>(), row[1].c_str())});
                return false;
            },
            error);
        if (outcome != DatabaseOutcome::Done) return false;
        if (read.empty()) return true;
        {
            std::lock_guard<std::mutex> lock(feedMutex);
            for (FeedMessage& message : read) kept.push_back(std::move(message));
            while (kept.size() > FEED_MESSAGES_KEPT) {
                dropped = kept.front().number;
                kept.pop_front();
            }
            newest = kept.back().number;
        }
        httpFeedChanged();
        if (read.size() < size_t(RECORDS_A_READ)) return true;
    }
}

// The first time: the stream begins with what arrives from now on.
bool readNewest() {
    std::string error;
    uint64_t number = 0;
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            number = runStatement(tx, NEWEST)[0][0].as<uint64_t>();
            return false;
        },
        error);
    if (outcome != DatabaseOutcome::Done) return false;
    std::lock_guard<std::mutex> lock(feedMutex);
    newest = number;
    started = true;
    return true;
}

PGconn* listening() {
    PGconn* c = PQconnectdb(databaseConnection().c_str());
    if (PQstatus(c) == CONNECTION_OK) {
        PGresult* r = PQexec(c, (std::string("LISTEN ") + RECORDS_CHANNEL).c_str());
        const bool listens = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (listens) return c;
    }
    PQfinish(c);
    return nullptr;
}

void pauseFor(std::chrono::milliseconds pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    while (!ending && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_SLICE_MS / 4));
}

// Waits for notifications until the connection is lost or the thread is to end.
void listenOn(PGconn* c) {
    const int socket = PQsocket(c);
    while (!ending) {
        pollfd p = {socket, POLLIN, 0};
        if (poll(&p, 1, WAIT_SLICE_MS) < 0) continue;
        if (!PQconsumeInput(c) || PQstatus(c) != CONNECTION_OK) return;
        bool told = false;
        while (PGnotify* n = PQnotifies(c)) {
            told = true;
            PQfreemem(n);
        }
        if (told && !readArrived()) return;
    }
}

void run() {
    std::chrono::milliseconds pause = FIRST_DATABASE_PAUSE;
    while (!ending) {
        PGconn* c = listening();
        // Listening first, then reading: nothing that arrives in between is missed.
        const bool caughtUp = c && (started || readNewest()) && readArrived();
        if (caughtUp) {
            pause = FIRST_DATABASE_PAUSE;
            listenOn(c);
        }
        if (c) PQfinish(c);
        if (!caughtUp) {
            pauseFor(pause);
            pause = std::min(pause * 2, LONGEST_DATABASE_PAUSE);
        }
    }
}

bool takeAbove(uint64_t above, std::vector<FeedMessage>& messages) {
    std::lock_guard<std::mutex> lock(feedMutex);
    // Numbers have gaps (a line already held uses one too): only a dropped message counts as missed.
    if (above < dropped) return false;
    for (const FeedMessage& message : kept)
        if (message.number > above) messages.push_back(message);
    return true;
}

}  // namespace

void startFleetEvents() {
    ending = false;
    thread = std::thread(run);
}

void stopFleetEvents() {
    ending = true;
    if (thread.joinable()) thread.join();
}

FeedMessage fleetFeedSnapshot() {
    std::lock_guard<std::mutex> lock(feedMutex);
    return {newest, ""};
}

bool fleetFeedAfter(const std::string& lastEventId, std::vector<FeedMessage>& messages, uint64_t& number) {
    char* end = nullptr;
    const unsigned long long given = std::strtoull(lastEventId.c_str(), &end, 10);
    if (lastEventId.empty() || *end) return false;
    number = given;
    return takeAbove(given, messages);
}

bool fleetFeedAbove(uint64_t above, std::vector<FeedMessage>& messages) { return takeAbove(above, messages); }
