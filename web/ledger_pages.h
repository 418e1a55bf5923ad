// The ledger as the web page shows it: its finished attempts as JSON, the
// unit pages' serial numbers, the CSV export, and the reports and logs of
// --report-dir that its attempts name. A unit's records are found by the
// station's index of the ledger (records/ledger_index.h), which follows the
// file as it grows; the bodies of /api/records and /records.csv are made
// piece by piece, never whole, on the HTTP server's workers.
#pragma once
#include <functional>
#include <string>

// A body made piece by piece: each call appends the next piece to `piece`;
// false once the body is whole.
using BodyPieces = std::function<bool(std::string& piece)>;

// The JSON of /api/records: {"format":1,"records":[...]}, the ended lines of
// the ledger, newest first, each with the names of its report and log when
// they are in `reportDir`. `serial` (as shown, any case), `since` (UTC, ISO
// 8601, compared with the attempt's end) and `limit` (default 100) narrow
// it. False, with a one-line reason in `error`, when a value is not one.
bool recordsJson(const std::string& ledgerPath, const std::string& reportDir, const std::string& serial,
                 const std::string& since, const std::string& limit, BodyPieces& body, std::string& error);

// "ZR-" and eight hexadecimal digits, as the version report shows a serial number.
bool unitSerialValid(const std::string& serial);

// The report or log `name` in `reportDir`, when an attempt of the ledger
// names it; false for any other name.
bool reportFile(const std::string& ledgerPath, const std::string& reportDir, const std::string& name,
                std::string& body);

// /records.csv: what --export-csv prints for the ledger. False, with the
// reason in `error`, when the ledger cannot be read.
bool recordsCsv(const std::string& ledgerPath, BodyPieces& body, std::string& error);
