// --verify: after an update, the unit is asked again in a session of its own
// (probe, device check, identification, answer N; nothing is written), and
// the update counts only if the same unit now reports the versions that were
// sent, and the versions it reported before for what was not sent.
#pragma once
#include <cstdint>

// How long the unit is given to answer a probe again: one receive limit
// (60 s) from the end of the update. The protocol gives the unit its
// bootloader wait, (length / 466 + 5) s, to install a new bootloader, and
// any answer one receive limit; a unit silent for that long after the wait
// has not come back.
inline constexpr uint32_t COMEBACK_LIMIT_MS = 60000;

// Asks the unit again on the port it was found on and records the answer;
// true when the same unit (its serial number) reports the package's version
// of every part that was sent and its earlier version of any other (the
// answer in `verification`). DeviceInfo keeps what the unit reported before
// the update. With `stationFollows` (a station's worker) the station may
// tell, meanwhile, what the unit reported in another of its slots.
bool verifyUpdate(bool stationFollows);
// Gives deviceInfo back what the unit reported before the update, when the
// run ends while the verification is asking it again (an end request).
void restoreVersionsBefore();
