/*
 * Runs the zr48-fleet binary as a child process, either kept serving on a loopback port that the
 * system picks or run to its end for one command, and builds the raw request that posts a batch.
 * The constructor blocks until the serving line is out, and the port read from that line is what
 * callers hand to sendBatch. addedStation starts a second process on the same database, so a
 * server that is already running can be given new stations.
 */
#include "fleet/fleet_program.h"

#include <signal.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace {

constexpr int START_TIMEOUT_MS = 20000;
const char* const SERVING = "zr48-fleet: serving at http";

// After "http://" or "https://", the host's colon.
int portIn(const std::string& output) {
    const size_t at = output.find(SERVING);
    if (at == std::string::npos) return 0;
    const size_t colon = output.find(':', output.find("//", at) + 2);
    return colon == std::string::npos ? 0 : std::atoi(output.c_str() + colon + 1);
}

}  // namespace

FleetProgram::FleetProgram(const std::string& database, const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.arguments = {"--db", database, "--listen", "127.0.0.1:0"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    child_ = startProcess(ZR48_FLEET_BIN, options);
    // The slash and newline end the serving line; waiting for both keeps portIn from reading a
    // port of which only the first digits have arrived.
    if (waitForOutput(child_, "/\n", START_TIMEOUT_MS)) port_ = portIn(child_.output);
}

FleetProgram::~FleetProgram() {
    if (!child_.exited) stop();
    killProcess(child_);
}

int FleetProgram::stop() {
    if (!child_.exited) kill(child_.pid, SIGTERM);
    return waitForExit(child_, 10000) ? child_.exitCode : -1;
}

int runFleet(const std::vector<std::string>& arguments, std::string& out, std::string& err) {
    TempDir dir;
    ProcessOptions options;
    options.arguments = arguments;
    options.stderrPath = dir.path() + "/stderr";
    const int code = runToEnd(ZR48_FLEET_BIN, options, out, 30000);
    err = dir.readFile("stderr");
    return code;
}

std::string addedStation(const std::string& database, const std::string& name) {
    std::string out, err;
    if (runFleet({"--db", database, "--add-station", name}, out, err) != 0) return "";
    return out.substr(0, out.find('\n'));
}

HttpReply sendBatch(int port, const std::string& token, const std::string& body, const std::string& contentType) {
    return httpExchange(port, "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Authorization: Bearer " + token + "\r\nContent-Type: " + contentType +
                                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}
