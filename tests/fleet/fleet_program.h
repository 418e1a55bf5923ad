// The real zr48-fleet for the tests: started on a database with its own
// arguments, its address read from its line, ended with SIGTERM; and the
// requests that stations and browsers send it.
#pragma once
#include <string>
#include <vector>

#include "harness/http_client.h"
#include "harness/process.h"

class FleetProgram {
public:
    // zr48-fleet --db DATABASE --listen 127.0.0.1:0 ARGUMENTS...
    FleetProgram(const std::string& database, const std::vector<std::string>& arguments = {});
    ~FleetProgram();
    FleetProgram(const FleetProgram&) = delete;
    FleetProgram& operator=(const FleetProgram&) = delete;
    // The port it serves on; 0 when it did not start (output() says why).
    int port() const { return port_; }
    const std::string& output() const { return child_.output; }
    // SIGTERM, then its exit code (-1 when it did not end within 10 s).
    int stop();

private:
    ChildProcess child_;
    int port_ = 0;
};

// zr48-fleet with these arguments to its end: its exit code, its standard
// output in `out` and its standard error in `err`.
int runFleet(const std::vector<std::string>& arguments, std::string& out, std::string& err);
// A new station's token, through --add-station; "" when it was refused.
std::string addedStation(const std::string& database, const std::string& name);

// POST /api/ingest as a station sends it.
HttpReply sendBatch(int port, const std::string& token, const std::string& body,
                    const std::string& contentType = "application/x-ndjson");
