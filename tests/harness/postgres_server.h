// A PostgreSQL server of a test's own: a cluster made by initdb in a
// temporary folder, listening on a Unix socket in that folder only, with the
// database zr48 created in it. Run as the `postgres` system user when the
// test runs as root (PostgreSQL refuses to run as root). It can be stopped
// and started again on the same folder, as a factory's database restarts.
// A test that dies without its destructor (a crash, ctest's time limit)
// takes its server with it: a child process of the test watches for that. Linux only; the programs are those of Debian's
// postgresql package.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

class PostgresServer {
public:
    // Makes the cluster and starts it; ready() tells whether it did.
    PostgresServer();
    // Stops the server (fast: sessions are ended) and removes the folder.
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool ready() const { return ready_; }
    // Why it is not ready, or why the last stop or start failed.
    const std::string& error() const { return error_; }
    // libpq's key/value form: "host=DIR port=5432 user=postgres dbname=zr48".
    const std::string& connection() const { return connection_; }
    // The same server in URI form, as the --db option also takes it.
    std::string uri() const;
    const std::string& folder() const { return folder_.path(); }
    // The server's own log (initdb's and the postmaster's lines).
    std::string log() const;

    // Ends the server: fast ends every session and writes a checkpoint;
    // immediate is a crash (recovery at the next start). True when it stopped.
    bool stop(bool immediate = false);
    // Starts it again on the same folder; true when it accepts connections.
    bool start();
    bool running() const { return running_; }

    // Runs one SQL text through psql against zr48; its output, rows unaligned
    // with "|" between fields and no header. Empty with error() set on a failure.
    std::string query(const std::string& sql);

private:
    bool run(const std::string& program, const std::vector<std::string>& arguments, std::string& output,
             int timeoutMs);
    bool makeCluster();

    TempDir folder_;
    pid_t watcher_ = -1;
    std::string bin_;
    std::string connection_;
    std::string error_;
    bool ready_ = false;
    bool running_ = false;
};

// The folder of PostgreSQL's programs (initdb, pg_ctl, postgres, psql); empty
// when PostgreSQL is not installed, and the tests that need it skip.
std::string postgresPrograms();
