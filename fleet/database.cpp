#include "fleet/database.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

namespace {

using Clock = std::chrono::steady_clock;

// A conflict with another transaction (two batches of one attempt at once) is met by running it again.
constexpr int CONFLICT_TRIES = 5;

std::string connection = DEFAULT_DATABASE;
// Counts the changes of `connection`: a thread's connection to an earlier one is closed.
std::atomic<int> generation{0};

std::mutex pauseMutex;
std::chrono::milliseconds pause = FIRST_DATABASE_PAUSE;   // under pauseMutex
Clock::time_point nextTry;                       // under pauseMutex
std::atomic<bool> away{false};

struct ThreadConnection {
    std::unique_ptr<pqxx::connection> open;
    int generation = 0;
    std::set<std::string> prepared;
};
thread_local ThreadConnection mine;

void noteReached() {
    std::lock_guard<std::mutex> lock(pauseMutex);
    pause = FIRST_DATABASE_PAUSE;
    away = false;
}

// The pause doubles with each try that fails, not with each thread that
// finds the database gone within one pause.
void noteLost() {
    std::lock_guard<std::mutex> lock(pauseMutex);
    const Clock::time_point now = Clock::now();
    if (away && now < nextTry) return;
    if (away) pause = std::min(pause * 2, LONGEST_DATABASE_PAUSE);
    nextTry = now + pause;
    away = true;
}

bool pausing() {
    std::lock_guard<std::mutex> lock(pauseMutex);
    return away && Clock::now() < nextTry;
}

// This thread's connection, opened when it has none; null while the database is away.
pqxx::connection* threadConnection(std::string& error) {
    if (mine.open && mine.open->is_open() && mine.generation == generation) return mine.open.get();
    mine.open.reset();
    mine.prepared.clear();
    if (pausing()) {
        error = "the database is away";
        return nullptr;
    }
    try {
        auto opened = std::make_unique<pqxx::connection>(connection);
        // Days and hours are UTC's, as the ledger's times are.
        pqxx::nontransaction(*opened).exec("SET TIME ZONE 'UTC'");
        mine.open = std::move(opened);
        mine.generation = generation;
        noteReached();
        return mine.open.get();
    } catch (const std::exception& e) {
        error = e.what();
        noteLost();
        return nullptr;
    }
}

// Errors of a session that the server ended or that cannot reach it: the
// connection classes (08) and the operator's or a shutdown's end of it (57P).
bool sessionLost(const pqxx::sql_error& e) {
    const std::string& state = e.sqlstate();
    return state.compare(0, 2, "08") == 0 || state.compare(0, 3, "57P") == 0;
}

enum class Turn { Done, Lost, Conflict, Failed };

Turn runOnce(pqxx::connection& c, const std::function<bool(pqxx::work&)>& body, std::string& error) {
    try {
        pqxx::work tx(c);
        if (body(tx)) tx.commit();
        return Turn::Done;
    } catch (const pqxx::broken_connection& e) {
        error = e.what();
        return Turn::Lost;
    } catch (const pqxx::in_doubt_error& e) {
        // The commit may or may not have landed: the sender's next try tells, as its lines are then known.
        error = e.what();
        return Turn::Lost;
    } catch (const pqxx::statement_completion_unknown& e) {
        error = e.what();
        return Turn::Lost;
    } catch (const pqxx::transaction_rollback& e) {
        error = e.what();
        return Turn::Conflict;
    } catch (const pqxx::sql_error& e) {
        error = e.what();
        return sessionLost(e) ? Turn::Lost : Turn::Failed;
    } catch (const std::exception& e) {
        error = e.what();
        return c.is_open() ? Turn::Failed : Turn::Lost;
    }
}

}  // namespace

void setDatabase(const std::string& text) {
    connection = text;
    ++generation;
    noteReached();
}

const std::string& databaseConnection() { return connection; }

bool databaseAway() { return away; }

DatabaseOutcome inTransaction(const std::function<bool(pqxx::work&)>& body, std::string& error) {
    // A connection that was open may have been ended meanwhile (a restart of
    // the server): it is found out by the first statement and opened once more.
    bool wasOpen = mine.open && mine.open->is_open() && mine.generation == generation;
    for (int tries = 0; tries < CONFLICT_TRIES;) {
        pqxx::connection* c = threadConnection(error);
        if (!c) return DatabaseOutcome::Away;
        switch (runOnce(*c, body, error)) {
            case Turn::Done:
                return DatabaseOutcome::Done;
            case Turn::Failed:
                return DatabaseOutcome::Failed;
            case Turn::Conflict:
                ++tries;
                break;
            case Turn::Lost:
                mine.open.reset();
                if (!wasOpen) {
                    noteLost();
                    return DatabaseOutcome::Away;
                }
                wasOpen = false;
                break;
        }
    }
    return DatabaseOutcome::Failed;
}

void prepareOnce(pqxx::work& tx, const Statement& statement) {
    if (mine.prepared.insert(statement.name).second) tx.conn().prepare(statement.name, statement.sql);
}
