// The station's slots, one per port: what the worker there has told of its
// unit, and the rules of the rack. A unit is started once: one that has
// finished, whatever its result, is only asked its serial number while it
// stays in its slot (a session that is no attempt and leaves no record),
// until its port vanishes or another serial number answers there. A unit
// that passed with this package before, here or in the ledger, is answered
// N wherever it is put back, and that placement is recorded as declined.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "station/worker_events.h"

// How often a slot is looked at again, in milliseconds.
inline constexpr int64_t EMPTY_RECHECK_MS = 3000;       // no unit answered
inline constexpr int64_t UNAVAILABLE_RECHECK_MS = 3000; // the port is missing, denied or busy
// A unit that stays in its cradle is asked its serial number at this pace,
// so that a unit put in its place is seen; each ask is a short session that
// the unit is answered N in. Tests may shorten it (setDoneRecheckMs).
inline constexpr int64_t DONE_RECHECK_MS = 10000;
void setDoneRecheckMs(int64_t ms);

// What a slot's row shows.
enum class SlotPhase {
    NoPort,    // the port is not there
    Denied,    // the port may not be opened by this user
    Busy,      // another program holds the port
    Empty,     // no unit answered
    Checking,  // a worker looks for a unit
    Updating,  // a unit answered and is in its attempt
    Done,      // the unit has finished: remove it
};

struct WorkerProcess {
    StartedProcess process{};
    std::string pending;        // output after the last whole line
    bool outputOpen = false;
    bool endedByStation = false;
    std::string logPath;
    std::string logStamp;       // UTC, when the session began
    int64_t startMs = 0;
};

// What the station answers a worker's unit: a line's first character, and
// for KEY_NO a reason for the records.
inline constexpr char KEY_YES = 'Y';
inline constexpr char KEY_NO = 'N';
inline constexpr char KEY_RECHECK = '-';   // N, and the session leaves no record
inline constexpr char KEY_LATER = '?';     // no answer yet: the unit waits for the fleet's

struct Slot {
    std::string port;
    std::string label;           // the slot's name (--port NAME=LABEL), or ""
    bool listed = true;          // still in the port list
    SlotPhase phase = SlotPhase::Empty;
    std::string note;            // why a unit was not started, why the port is unavailable
    // The unit of the latest attempt.
    std::string serial;
    std::string software;
    std::string bootloader;
    std::string step;            // the step in progress, or the last begun
    int percent = 0;
    std::string result;          // passed, not due, failed, declined, interrupted, already updated
    std::string updatedAt;       // of a unit already updated: when (UTC)
    // The versions the unit told when asked again after its update, or "".
    std::string afterSoftware;
    std::string afterBootloader;
    int64_t waitEndMs = 0;       // while the unit installs its bootloader: when it is done
    std::string errors;          // the finished attempt's error lines
    std::string unwritten;       // its records that could not be written, joined with "; "
    int64_t attemptStartMs = 0;
    int64_t attemptEndMs = 0;
    bool otherUnitAnswered = false;  // asked again, another serial number answered
    // The rule of the finished unit.
    bool done = false;
    std::string doneSerial;      // empty when the unit ended before it told its serial
    // The port of the slot where the unit's attempt runs: it came back here
    // (under another port name) while that attempt still ran, and its row
    // here shows that attempt's end.
    std::string attemptPort;
    // The session in progress.
    bool working = false;
    bool searchOver = false;     // the worker's search has found a unit
    bool identified = false;
    std::string sessionSerial;   // the serial number the unit told this session
    bool accepted = false;       // the unit was answered Y: the attempt counts
    bool recheck = false;        // the finished unit was asked its serial number again: no attempt
    std::string declineReason;   // why the unit was answered N, for the records
    // The fleet's answer about the unit (--fleet).
    bool fleetWaiting = false;       // --fleet-required: asked, no answer yet; the worker waits for its Y/N
    int64_t nextFleetAskMs = 0;
    WorkerEvent waitingUnit;         // the identification the answer is for
    bool fleetUnreachable = false;   // answered Y without the fleet's answer
    bool busySeen = false;       // the worker found the port held by another program
    std::string sessionErrors;   // the session's error lines, joined with "; "
    std::string sessionUnwritten;  // the session's records that could not be written
    std::string endResult;       // from the worker's end event
    std::string endAfterSerial;  // from the end event: the unit that answered when asked again
    int64_t nextCheckMs = 0;
    WorkerProcess worker;
};

struct Tally {
    int passed = 0;
    int failed = 0;              // failed, declined and interrupted attempts
    int notDue = 0;
    int alreadyUpdated = 0;      // placements of units updated before: answered N, not attempts
    int unrecorded = 0;          // sessions with a record (ledger line, report) that could not be written
    int64_t startMs = 0;
};

// When the station takes no more units.
struct StationLimits {
    int maxUnits = 0;            // 0: no limit
    bool stopping = false;       // Ctrl+C: the running attempts finish, no new one starts
};

// An attempt that has finished, for the summary.
struct FinishedAttempt {
    std::string port;
    std::string label;
    std::string serial;
    std::string result;
    std::string step;            // the last step begun
    std::string errors;
    std::string unwritten;       // its records that could not be written
    int64_t endMs = 0;
    bool superseded = false;     // the same unit had another attempt after it
};

// A unit as its last attempt left it: passed, failed, not due, or already
// updated (answered N here, with no attempt here).
struct UnitOutcome {
    std::string serial;          // "" for a unit that ended before it told it: one unit each
    std::string result;
    int attempts = 0;
    bool failedBefore = false;   // an attempt before its last did not pass
};

// The units the station has seen finish, each once, by its last attempt.
struct UnitCounts {
    int units = 0;
    int passed = 0;
    int passedAfterFailure = 0;
    int failed = 0;              // failed, declined and interrupted last attempts
    int notDue = 0;
    int alreadyUpdated = 0;
    int attempts = 0;
};

// One line's worth of change, for a view on a pipe or a file.
enum class ChangeKind { Found, StepBegun, Progress, Result, PortState, AlreadyUpdated, AnsweredHere, Unwritten };
struct SlotChange {
    std::string port;
    std::string label;
    std::string serial;
    ChangeKind kind;
    std::string detail;          // the versions, the step, "40%", the result, the port's state, when
                                 // updated, the slot whose verification the unit answered here,
                                 // the records not written
    // Of a result:
    std::string step;
    std::string errors;
    std::string unwritten;
    int64_t elapsedMs = 0;
};

// The error lines of a slot or an attempt, kept joined with "; ", one by one.
std::vector<std::string> errorLinesOf(const std::string& joined);

// A port as the rows and the logs name it: without "/dev/" ("ttyUSB0", "pts/3", "COM3").
std::string shortPortName(const std::string& port);
// A slot as the view names it: its label, or its port's short name.
std::string slotName(const std::string& port, const std::string& label);

extern std::vector<Slot> stationSlots;
extern Tally stationTally;
extern StationLimits stationLimits;
extern std::vector<FinishedAttempt> finishedAttempts;
// Sessions that were no attempt (a placement answered N) and could not write
// their records, for the summary.
extern std::vector<FinishedAttempt> unrecordedPlacements;
extern std::vector<SlotChange> slotChanges;
extern std::vector<UnitOutcome> unitOutcomes;
UnitCounts unitCounts();
// Of a finished attempt: it is listed as a failure (its unit's last attempt
// did not pass), or its records could not all be written.
bool listedAsFailure(const FinishedAttempt& attempt);

void resetSlots(int64_t nowMs);

// Slots for `ports` in their order: new ports get a slot, a port that left
// the list takes its slot (and the rule of its unit) along once no worker
// runs there. `labels` beside the ports name their slots.
void matchSlotsToPorts(const std::vector<std::string>& ports, int64_t nowMs,
                       const std::vector<std::string>& labels = {});
void notePortAccess(Slot& slot, PortAccess access, int64_t nowMs);

bool slotReadyForWorker(const Slot& slot, int64_t nowMs);
void beginSession(Slot& slot, int64_t nowMs);
// The answer key for the unit the worker identified: KEY_YES for a unit to
// update, KEY_RECHECK for the unit that has finished here or is in its
// attempt in another slot, KEY_NO (with the
// slot's declineReason) for a unit updated before, here or at another
// station as the fleet says, or when no new unit is welcome; KEY_LATER for a
// unit that waits for the fleet's answer (--fleet-required).
char answerForUnit(Slot& slot, const WorkerEvent& identified, int64_t nowMs);
// The answer of a unit that waits for the fleet's (KEY_LATER while it has
// none), once it is due to ask again; 0 when it is not due.
char answerWaitingUnit(Slot& slot, int64_t nowMs);
// The slot's unit came back here while its attempt still runs in another
// slot: its row shows that attempt as it goes on.
bool attemptRunsElsewhere(const Slot& slot);
// The slot whose worker waits, in its verification, for the unit that
// `slot`'s worker has just identified (and answered KEY_RECHECK): the unit
// came back here, under another port name. That worker is to be told what
// the unit reported here; nullptr when no worker waits for it.
Slot* verificationAwaiting(Slot& slot, const WorkerEvent& identified);
void takeWorkerEvent(Slot& slot, const WorkerEvent& event, int64_t nowMs);
void endSession(Slot& slot, int exitCode, int64_t nowMs);

int finishedUnits();
int unitsInAttempt();
bool anyWorkerRunning();
// Not stopping, and --max-units not taken by the finished and running attempts.
bool newUnitsWelcome();
// Stopping, or --max-units finished, and no worker left.
bool stationDone();
// Units finished per hour since the station started, counted over at least
// a minute so that the first unit does not read as hundreds an hour.
double unitsPerHour(int64_t nowMs);
