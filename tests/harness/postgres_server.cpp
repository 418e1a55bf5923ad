#include "harness/postgres_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "harness/process.h"

namespace fs = std::filesystem;

namespace {

// The socket's name only: with no TCP listener, the port does not meet any other server's.
const char* const kPort = "5432";
const char* const kSuperuser = "postgres";
const char* const kDatabase = "zr48";
// pg_ctl's own wait for the server to accept connections, in seconds.
const char* const kStartWaitSeconds = "30";
const int kProgramTimeoutMs = 60000;

// Settings of a test's server: no TCP at all, the socket in the test's folder,
// small memory so that many run at once, and no fsync (the machine does not
// lose power under a test; a crash of the server alone loses nothing).
std::string settings(const std::string& folder) {
    return "listen_addresses = ''\n"
           "unix_socket_directories = '" + folder + "'\n"
           "port = " + kPort + "\n"
           "fsync = off\n"
           "shared_buffers = 16MB\n"
           "max_connections = 150\n";
}

// A process of its own that ends the server (immediately, as a crash) once
// the test's process is gone without having stopped it: it is then another's
// child. Raw system calls only after the fork: another thread of the test
// may have held a lock of the C library at that moment.
pid_t watchServer(const std::string& pidFile) {
    const pid_t test = getpid();
    const char* const path = pidFile.c_str();
    const pid_t watcher = fork();
    if (watcher != 0) return watcher;
    // No descriptor of the test's (a pipe of another child) is held open here.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    const timespec pause = {0, 200 * 1000000};
    while (getppid() == test) nanosleep(&pause, nullptr);
    char text[32] = {};
    const int fd = open(path, O_RDONLY);
    if (fd >= 0 && read(fd, text, sizeof text - 1) > 0) {
        long postmaster = 0;
        for (const char* c = text; *c >= '0' && *c <= '9'; ++c) postmaster = postmaster * 10 + (*c - '0');
        if (postmaster > 0) kill(pid_t(postmaster), SIGQUIT);
    }
    _exit(0);
}

}  // namespace

std::string postgresPrograms() {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ignored)) {
        if (fs::exists(entry.path() / "bin" / "initdb")) found.push_back((entry.path() / "bin").string());
    }
    if (found.empty()) return "";
    // The newest of the installed versions: "15" sorts after "9.6" by length first.
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return found.back();
}

PostgresServer::PostgresServer() {
    bin_ = postgresPrograms();
    if (bin_.empty()) {
        error_ = "PostgreSQL is not installed (/usr/lib/postgresql/*/bin/initdb)";
        return;
    }
    connection_ = "host=" + folder() + " port=" + kPort + " user=" + kSuperuser + " dbname=" + kDatabase;
    if (!makeCluster() || !start()) return;
    std::string output;
    if (!run(bin_ + "/psql", {"-X", "-q", "-h", folder(), "-p", kPort, "-U", kSuperuser, "-d", "postgres",
                               "-c", std::string("CREATE DATABASE ") + kDatabase},
             output, kProgramTimeoutMs)) {
        error_ = "CREATE DATABASE: " + output;
        return;
    }
    watcher_ = watchServer(folder() + "/data/postmaster.pid");
    ready_ = true;
}

PostgresServer::~PostgresServer() {
    if (running_) stop(true);
    if (watcher_ > 0) {
        kill(watcher_, SIGKILL);
        waitpid(watcher_, nullptr, 0);
    }
}

std::string PostgresServer::uri() const {
    return std::string("postgresql://") + kSuperuser + "@/" + kDatabase + "?host=" + folder() + "&port=" + kPort;
}

std::string PostgresServer::log() const { return folder_.readFile("postgres.log"); }

bool PostgresServer::run(const std::string& program, const std::vector<std::string>& arguments,
                         std::string& output, int timeoutMs) {
    ProcessOptions options;
    options.workingDirectory = folder();
    std::string path = program;
    if (geteuid() == 0) {
        // PostgreSQL's programs refuse root; they run as its system user.
        path = "/usr/sbin/runuser";
        options.arguments = {"-u", kSuperuser, "--", program};
    }
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return runToEnd(path, options, output, timeoutMs) == 0;
}

bool PostgresServer::makeCluster() {
    if (geteuid() == 0) {
        const passwd* user = getpwnam(kSuperuser);
        if (!user || chown(folder().c_str(), user->pw_uid, user->pw_gid) != 0) {
            error_ = "cannot hand the folder to the postgres system user";
            return false;
        }
    }
    std::string output;
    if (!run(bin_ + "/initdb", {"-D", folder() + "/data", "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8",
                                "-U", kSuperuser, "--no-sync"},
             output, kProgramTimeoutMs)) {
        error_ = "initdb: " + output;
        return false;
    }
    std::ofstream conf(folder() + "/data/postgresql.conf", std::ios::app);
    conf << settings(folder());
    if (!conf.flush()) {
        error_ = "cannot write the cluster's settings";
        return false;
    }
    return true;
}

bool PostgresServer::start() {
    std::string output;
    if (!run(bin_ + "/pg_ctl", {"-D", folder() + "/data", "-l", folder() + "/postgres.log", "-w", "-t",
                                kStartWaitSeconds, "start"},
             output, kProgramTimeoutMs)) {
        error_ = "pg_ctl start: " + output + log();
        return false;
    }
    running_ = true;
    return true;
}

bool PostgresServer::stop(bool immediate) {
    std::string output;
    if (!run(bin_ + "/pg_ctl", {"-D", folder() + "/data", "-m", immediate ? "immediate" : "fast", "-w", "stop"},
             output, kProgramTimeoutMs)) {
        error_ = "pg_ctl stop: " + output;
        return false;
    }
    running_ = false;
    return true;
}

std::string PostgresServer::query(const std::string& sql) {
    std::string output;
    if (!run(bin_ + "/psql", {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", folder(), "-p", kPort, "-U",
                               kSuperuser, "-d", kDatabase, "-c", sql},
             output, kProgramTimeoutMs)) {
        error_ = "psql: " + output;
        return "";
    }
    return output;
}
