// The test's own PostgreSQL server: what every test of the fleet stands on.
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include "harness/postgres_server.h"

namespace {

// Checks the private PostgreSQL server itself: its settings, a clean stop and start, and a crash.
// oneValue opens a new connection for its one question, so an answer after a restart cannot come
// from an older session.
std::string oneValue(const std::string& connection, const std::string& sql) {
    pqxx::connection c(connection);
    pqxx::work tx(c);
    return tx.exec1(sql)[0].c_str();
}

TEST(PostgresServer, AcceptsLibpqOnItsSocketOnlyAndKeepsRowsAcrossARestart) {
    PostgresServer server;
    ASSERT_TRUE(server.ready()) << server.error();
    EXPECT_EQ(oneValue(server.connection(), "SELECT current_database()"), "zr48");
    EXPECT_EQ(oneValue(server.uri(), "SELECT current_setting('listen_addresses')"), "");
    EXPECT_EQ(oneValue(server.connection(), "SELECT current_setting('server_encoding')"), "UTF8");
    {
        // The block ends the connection before the server is stopped below.
        pqxx::connection c(server.connection());
        pqxx::work tx(c);
        tx.exec("CREATE TABLE kept (n int)");
        tx.exec("INSERT INTO kept VALUES (7)");
        tx.commit();
    }

    ASSERT_TRUE(server.stop()) << server.error();
    // A refused connection proves that the server was really gone, so the row read after start()
    // came through a restart.
    EXPECT_THROW(pqxx::connection c(server.connection()), pqxx::broken_connection);
    ASSERT_TRUE(server.start()) << server.error();
    EXPECT_EQ(oneValue(server.connection(), "SELECT n FROM kept"), "7");
    EXPECT_EQ(server.query("SELECT n + 1 FROM kept"), "8\n");
}

TEST(PostgresServer, ACrashLosesNoCommittedRow) {
    PostgresServer server;
    ASSERT_TRUE(server.ready()) << server.error();
    server.query("CREATE TABLE kept (n int); INSERT INTO kept VALUES (1), (2)");
    // stop(true) is the crash here, against the plain stop() above; both rows must survive it, 1 +
    // 2 = 3.
    ASSERT_TRUE(server.stop(true)) << server.error();
    ASSERT_TRUE(server.start()) << server.error();
    EXPECT_EQ(server.query("SELECT sum(n) FROM kept"), "3\n");
}

}  // namespace
