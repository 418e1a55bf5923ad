// The fleet server's case of the benchmark: a PostgreSQL server of the run's
// own, zr48-fleet on the loopback address, and many stations sending batches
// of ledger lines at once until the server holds `attempts` attempts: the
// records per second and each batch's time, the server's peak memory while
// they go in, then /api/units/SERIAL with all of them held (right after the
// load, and again after a vacuum and a checkpoint), and pgbench's
// insert rate on the same database as the reference.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct FleetBenchRequest {
    std::string fleet;          // the zr48-fleet program
    std::string directory;      // made fresh: the server's output, pgbench's script
    uint64_t attempts = 0;
    unsigned stations = 0;
    unsigned batchAttempts = 0;  // attempts in each batch a station sends
    int pgbenchSeconds = 0;
    unsigned unitAsks = 0;
};

struct FleetBenchResult {
    uint64_t lines = 0;             // lines sent (each accepted once)
    uint64_t bytes = 0;
    uint64_t batches = 0;
    uint64_t retries = 0;           // batches answered 503 and sent again
    double loadSeconds = 0;
    std::vector<double> batchMs;    // each batch's POST, connect to reply
    long peakKiBAtTenth = 0;        // zr48-fleet's VmHWM when a tenth was in
    long peakKiB = 0;               // ... and when all was in
    uint64_t held = 0;              // attempts the database holds afterwards
    std::vector<double> unitMs;     // /api/units/SERIAL?package=..., one after the other, right after the load
    std::string upkeepAtAsk;        // PostgreSQL's vacuum and checkpoints when those questions began
    std::string upkeepAfterAsk;     // ... and when they ended
    double settleSeconds = 0;       // VACUUM (ANALYZE) of the attempts and a CHECKPOINT, after them
    std::vector<double> unitMsSettled;  // other units asked after that
    double pgbenchTps = 0;          // pgbench's transactions per second
    unsigned pgbenchRowsPerTransaction = 0;
    std::string failure;
};

FleetBenchResult runFleetBench(const FleetBenchRequest& request);
