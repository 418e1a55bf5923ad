// The station's sender to the factory's zr48-fleet. The ledger is the
// outbox: every whole line past the place the fleet has acknowledged
// (LEDGER.fleet) is sent, in order, in batches (POST /api/ingest), also the
// lines that other processes append to the same ledger. While the fleet is
// away the lines wait, tried again 1 s to 60 s apart; a token refused, or
// any other 4xx, stops the sending until the station is started again.
// Nothing is ever dropped.
#pragma once
#include <chrono>
#include <string>

struct Options;

// Reads the token and the CA file of the options; false with the usage line
// in `error`. Nothing is sent yet.
bool openFleetSender(const Options& options, std::string& error);
bool fleetSenderOpen();

// The sending on a thread of its own, until finishFleetSender.
void startFleetSender();
// Sends what waits for at most `limit` (on the caller's thread when no
// thread was started), then ends; the rest is left to the next start.
void finishFleetSender(std::chrono::milliseconds limit);
inline constexpr std::chrono::milliseconds FLEET_FINISH_LIMIT{5000};
// finishFleetSender(FLEET_FINISH_LIMIT).
void finishFleetRun();

// Where the sending stands, for the view, the summary and the page:
// "fleet: all sent 14:02", "fleet: 37 lines waiting, unreachable since
// 13:40 (connection refused)"; "" without --fleet.
std::string fleetStateLine();
