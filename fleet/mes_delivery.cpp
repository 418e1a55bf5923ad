#include "fleet/mes_delivery.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <pqxx/pqxx>

#include "fleet/database.h"
#include "http/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// With nothing due, the outbox is looked at again after this long: the
// latest a new row waits before its first delivery.
constexpr milliseconds IDLE_POLL{250};
// How much of a refusing MES's reply body is kept as the row's error.
constexpr size_t ERROR_BODY_KEPT = 200;
// Beyond this many failures the wait is the longest anyway; the exponent stays small.
constexpr int64_t DOUBLINGS_CAP = 30;

const char* const DUE = "mes_due";
const char* const DELIVERED = "mes_delivered";
const char* const FAILED = "mes_failed";

// The oldest due row that no other delivery holds; held until this
// delivery's transaction ends.
const char* const DUE_SQL =
    "SELECT id, attempt, body, tries FROM mes_outbox WHERE next_try <= now() "
    "ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED";
const char* const DELIVERED_SQL = "DELETE FROM mes_outbox WHERE id = $1";
// Counted from the failure's end, not from the transaction's start: a POST
// may take its whole time limit.
const char* const FAILED_SQL =
    "UPDATE mes_outbox SET tries = tries + 1, next_try = clock_timestamp() + $2::bigint * interval '1 millisecond', "
    "last_error = $3 WHERE id = $1";
// The time of a row's last try is its next_try less its back-off.
const char* const STATE_SQL =
    "SELECT (SELECT count(*) FROM mes_outbox), "
    "(SELECT last_error FROM mes_outbox WHERE last_error IS NOT NULL ORDER BY "
    "next_try - least($1::float8 * power(2, least(tries, $3::int) - 1), $2::float8) * interval '1 millisecond' DESC, "
    "id DESC LIMIT 1)";

struct OutboxRow {
    int64_t id = 0;
    std::string attempt, body;
    int64_t tries = 0;
};

enum class Turn { delivered, refused, idle, databaseAway };

MesDeliverySetup setup;
std::thread feedThread;
std::atomic<bool> running{false};
std::mutex wakeMutex;
std::condition_variable wake;
bool stopping = false;   // under wakeMutex

// False when the feed is to end.
bool pause(milliseconds wait) {
    std::unique_lock<std::mutex> lock(wakeMutex);
    return !wake.wait_for(lock, wait, [] { return stopping; });
}

bool stopAsked() {
    std::lock_guard<std::mutex> lock(wakeMutex);
    return stopping;
}

milliseconds doubled(milliseconds first, milliseconds longest, int64_t steps) {
    milliseconds wait = first;
    for (int64_t i = 1; i < steps && wait < longest; ++i) wait *= 2;
    return wait < longest ? wait : longest;
}

std::string firstLine(const std::string& text) {
    const std::string line = text.substr(0, text.find_first_of("\r\n"));
    return line.size() > ERROR_BODY_KEPT ? line.substr(0, ERROR_BODY_KEPT) : line;
}

// True when the MES took it (2xx); otherwise why not in `problem`.
bool post(const OutboxRow& row, std::string& problem) {
    HttpCall call;
    call.method = "POST";
    call.url = setup.url;
    call.headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", row.attempt}};
    if (!setup.token.empty()) call.headers.push_back({"Authorization", "Bearer " + setup.token});
    call.body = row.body;
    call.timeLimit = setup.timeLimit;
    call.caFile = setup.caFile;
    HttpResponse response;
    if (httpSend(call, response, problem) != HttpOutcome::answered) return false;
    if (response.status >= 200 && response.status <= 299) return true;
    problem = "HTTP " + std::to_string(response.status);
    const std::string said = firstLine(response.body);
    if (!said.empty()) problem += ": " + said;
    return false;
}

void prepare(pqxx::connection& db) {
    db.prepare(DUE, DUE_SQL);
    db.prepare(DELIVERED, DELIVERED_SQL);
    db.prepare(FAILED, FAILED_SQL);
}

// One row delivered, or its failure noted, in one transaction.
Turn deliverOne(std::unique_ptr<pqxx::connection>& db, std::string& problem) {
    try {
        if (!db) {
            db = std::make_unique<pqxx::connection>(setup.database);
            prepare(*db);
        }
        pqxx::work tx(*db);
        const pqxx::result due = tx.exec_prepared(DUE);
        if (due.empty()) return Turn::idle;
        const OutboxRow row{due[0][0].as<int64_t>(), due[0][1].c_str(), due[0][2].c_str(), due[0][3].as<int64_t>()};
        if (post(row, problem)) {
            tx.exec_prepared(DELIVERED, row.id);
            tx.commit();
            return Turn::delivered;
        }
        tx.exec_prepared(FAILED, row.id, int64_t(mesBackOff(setup, row.tries + 1).count()), problem);
        tx.commit();
        return Turn::refused;
    } catch (const std::exception& e) {
        problem = e.what();
        db.reset();
        return Turn::databaseAway;
    }
}

// After a failure the feed pauses as long as that row waits, so that a
// MES that is down sees the oldest row tried again, not every row in turn,
// and the rows behind it keep their order.
void feed() {
    std::unique_ptr<pqxx::connection> db;
    int64_t failures = 0, databaseFailures = 0;
    milliseconds wait{0};
    do {
        std::string problem;
        switch (deliverOne(db, problem)) {
        case Turn::delivered:
            failures = databaseFailures = 0;
            wait = milliseconds(0);
            break;
        case Turn::refused:
            databaseFailures = 0;
            wait = mesBackOff(setup, ++failures);
            break;
        case Turn::idle:
            databaseFailures = 0;
            wait = IDLE_POLL;
            break;
        case Turn::databaseAway:
            wait = doubled(FIRST_DATABASE_PAUSE, LONGEST_DATABASE_PAUSE, ++databaseFailures);
            break;
        }
    } while (wait.count() == 0 ? !stopAsked() : pause(wait));
}

bool sendable(const std::string& url, std::string& error) {
    if (httpUrlUsable(url, error)) return true;
    error = "--mes-url: " + error;
    return false;
}

}  // namespace

milliseconds mesBackOff(const MesDeliverySetup& given, int64_t tries) {
    return doubled(given.firstBackOff, given.longestBackOff, tries);
}

bool startMesDelivery(const MesDeliverySetup& given, std::string& error) {
    if (!sendable(given.url, error)) return false;
    stopMesDelivery();
    setup = given;
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        stopping = false;
    }
    feedThread = std::thread(feed);
    running = true;
    return true;
}

void stopMesDelivery() {
    if (!feedThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        stopping = true;
    }
    wake.notify_all();
    feedThread.join();
    running = false;
}

bool readMesFeedState(pqxx::transaction_base& tx, MesFeedState& state, std::string& error) {
    const MesDeliverySetup& steps = running ? setup : MesDeliverySetup{};
    try {
        const pqxx::row row = tx.exec_params1(STATE_SQL, double(steps.firstBackOff.count()),
                                              double(steps.longestBackOff.count()), DOUBLINGS_CAP);
        state.enabled = running;
        state.waiting = row[0].as<int64_t>();
        state.lastError = row[1].is_null() ? "" : row[1].c_str();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}
