// The ledger's case of the benchmark: a ledger of many attempts (a busy
// factory's year is 1,000,000), and what reading it costs: --export-csv and
// --history (time, peak memory), a station on it (its start to its first
// worker, its peak memory), /api/station while /records.csv streams, and a
// unit's page (/api/records for one serial number).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct LedgerBenchRequest {
    std::string updater;
    std::string sim;
    std::string directory;   // made fresh
    uint64_t attempts = 0;
};

struct LedgerBenchResult {
    uint64_t ledgerBytes = 0;
    double makeSeconds = 0;
    double exportSeconds = 0;
    long exportPeakKiB = 0;
    uint64_t csvBytes = 0;
    double historySeconds = 0;
    long historyPeakKiB = 0;
    double firstWorkerSeconds = 0;   // the station's start to its first worker
    long stationPeakKiB = 0;         // the station alone (VmHWM), after all below
    double pageCsvSeconds = 0;       // /records.csv whole
    uint64_t pageCsvBytes = 0;
    std::vector<double> stationMs;   // /api/station while /records.csv streams
    std::vector<double> unitPageMs;  // /api/records?serial=... one after the other
    std::string failure;
};

LedgerBenchResult runLedgerBench(const LedgerBenchRequest& request);
