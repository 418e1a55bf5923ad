// The units that passed with this program's package, by the ledger of
// --records: what a station needs to know a unit it has updated before.
#pragma once
#include <map>
#include <string>

// Serial number ("ZR-12AB34CD") to the end of its latest passed attempt (UTC,
// as the ledger writes it), oldest lines first: an update of this package
// begun later (its started line) takes the unit out again until it passes. A
// line that is no record is passed over; a ledger that cannot be read gives none.
std::map<std::string, std::string> unitsPassedInLedger(const std::string& path);

// Takes one attempt a station answered Y into `passed`: "passed" puts the
// unit in, "failed" and "interrupted" take it out, any other result leaves it.
void takeAttemptResult(std::map<std::string, std::string>& passed, const std::string& serial,
                       const std::string& result, const std::string& endTime);
