// The fleet's database: where it is (--db), and a connection for each thread
// that asks (libpqxx's connections are not to be shared between threads). A
// connection lost is taken up again by the next request after a pause that
// doubles from half a second to ten, without a restart; meanwhile the
// database is "away" and requests are answered at once (ingest: 503), which
// the stations meet by sending again. libpqxx's exceptions end here: the
// bodies handed in may throw them, their callers see an outcome.
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include <pqxx/pqxx>

inline constexpr const char* DEFAULT_DATABASE = "postgresql:///zr48";

// The pause before the next try after a failed one: from half a second,
// doubled each time, to ten seconds: a restart of PostgreSQL is met within
// seconds, and a database away for long is asked no more than every 10 s.
inline constexpr std::chrono::milliseconds FIRST_DATABASE_PAUSE{500};
inline constexpr std::chrono::milliseconds LONGEST_DATABASE_PAUSE{10000};

// A libpq connection string or URI; set before the threads that use it start.
void setDatabase(const std::string& connection);
const std::string& databaseConnection();

enum class DatabaseOutcome {
    Done,     // the body ran (committed when it returned true, rolled back otherwise)
    Away,     // no connection: the database is stopped, restarting or unreachable
    Failed,   // the database refused the work (error says why)
};

// Runs `body` in one transaction on this thread's connection. A conflict of
// two transactions (a deadlock, a serialization failure) runs it again.
DatabaseOutcome inTransaction(const std::function<bool(pqxx::work&)>& body, std::string& error);
// Whether the last attempt of any thread to reach the database failed.
bool databaseAway();

// A statement prepared once on each connection that runs it; its parameters
// are never spliced into its text.
struct Statement {
    const char* name;
    const char* sql;
};
template <typename... Args>
pqxx::result runStatement(pqxx::work& tx, const Statement& statement, Args&&... args);

// Makes `statement` known to the transaction's connection, once per connection.
void prepareOnce(pqxx::work& tx, const Statement& statement);

template <typename... Args>
pqxx::result runStatement(pqxx::work& tx, const Statement& statement, Args&&... args) {
    prepareOnce(tx, statement);
    return tx.exec_prepared(statement.name, std::forward<Args>(args)...);
}
