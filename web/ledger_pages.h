// The ledger as the web page shows it: its finished attempts as JSON, the
// unit pages' serial numbers, and the reports and logs of --report-dir that
// its attempts name. Read afresh at each request, on the web server's thread.
#pragma once
#include <string>

// The JSON of /api/records: {"format":1,"records":[...]}, the ended lines of
// the ledger, newest first, each with the names of its report and log when
// they are in `reportDir`. `serial` (as shown, any case), `since` (UTC, ISO
// 8601, compared with the attempt's end) and `limit` (default 100) narrow
// it. False, with a one-line reason in `error`, when a value is not one.
bool recordsJson(const std::string& ledgerPath, const std::string& reportDir, const std::string& serial,
                 const std::string& since, const std::string& limit, std::string& body, std::string& error);

// "ZR-" and eight hexadecimal digits, as the version report shows a serial number.
bool unitSerialValid(const std::string& serial);

// The report or log `name` in `reportDir`, when an attempt of the ledger
// names it; false for any other name.
bool reportFile(const std::string& ledgerPath, const std::string& reportDir, const std::string& name,
                std::string& body);

// /records.csv: what --export-csv prints for the ledger.
bool recordsCsv(const std::string& ledgerPath, std::string& body, std::string& error);
