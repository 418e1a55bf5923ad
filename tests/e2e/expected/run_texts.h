// What an English run of the updater shows and logs, piece by piece, for the
// end-to-end runs against zr48-sim (one port, the package's 1.4 and 3.2).
#pragma once
#include <initializer_list>
#include <string>

namespace expected {

// Banner, then the search: its line and one ".." for the single port.
inline const std::string START = "<<ZR48 update software  V1.7>>\n\nSearch ZR48.\n..";

// The device's serial number and versions, as the sim is told them.
inline std::string currentVersions(const std::string& serialDigits, const std::string& bootloader,
                                   const std::string& software) {
    return " \n//==========Current ZR48 version==============================//\n"
           "ZR48 S/N\t\t: ZR-" + serialDigits + "\n"
           "BootLoader Ver\t\t: Ver " + bootloader + "  \n"
           "Softwave Ver\t\t: Ver " + software + "  \n";
}

// The package's versions; the bootloader line only when it is due.
inline std::string newVersions(bool bootloaderDue) {
    return std::string(" \n//==========The New software List=============================//\n") +
           (bootloaderDue ? "The new BootLoader Ver\t: Ver 1.4  \n" : "") +
           "The new software        : Ver 3.2 \n"
           "//============================================================//\n";
}

inline const std::string UP_TO_DATE =
    " //======================================================//\n"
    "ZR48 have the latest software!!  \n";

inline const std::string PROMPT = "\nPlease press 'Y' to update or press 'N' to cancel update \n";

// One prompt and the echo of the key that answered it.
inline std::string promptAnswered(char key) { return PROMPT + "\n" + key + "\n"; }

inline const std::string UPDATE_START = "\nStart Update!!\nPhase-1\nUpdated 0%\n";

inline std::string progress(std::initializer_list<int> percents) {
    std::string lines;
    for (int p : percents) lines += "Updated " + std::to_string(p) + "%\n";
    return lines;
}

inline const std::string PHASE_2 = "Phase-2\n";
inline const std::string PHASE_3 = "Phase-3\n";

inline const std::string BOOTLOADER_NOTICE =
    "\n\nZR48 is updating now.The progress is shown on the ZR48 screen. \n"
    "Do not shut down PC or disconnect the USB cable.\n"
    "After completion,press any key to close the upgrade software.\n";

inline const std::string PRESS_ANY_KEY = "Press any key to close Upgrade Software\n";

// Console only, never logged.
inline const std::string ENGINEERING_BANNER =
    " \n*****************************************************************||\n"
    " \t\tWarning !!!\t\t\t\t      \t ||\n"
    "*****************************************************************||\n"
    "Start Engineering Mode.   \t\t \t\t         ||"
    "\nIf  you are not engineer, please restart the software.\t         ||\n"
    "*****************************************************************||\n";

// The progress lines of this package (after "Updated 0%").
inline std::string fullUpdateProgressPhase1() { return progress({6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72}); }
inline std::string fullUpdateProgressPhase2() { return progress({78, 84, 90, 96}); }
inline std::string softwareOnlyProgressPhase1() {
    return progress({6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78});
}
inline std::string softwareOnlyProgressPhase2() { return progress({84, 90, 96}); }
inline std::string bootloaderOnlyProgress() { return progress({11, 22, 32, 43, 54, 65, 76, 86, 97}); }

// A device at software 3.1 and bootloader 1.4, answered Y: Phases 1 and 2.
inline std::string softwareOnlyUpdate() {
    return currentVersions("48A0175C", "1.4", "3.1") + newVersions(false) + promptAnswered('Y') + UPDATE_START +
           softwareOnlyProgressPhase1() + PHASE_2 + softwareOnlyProgressPhase2() + PRESS_ANY_KEY;
}

// The simulator's report of segment 0 in its engineering form: length 1 and
// the one data byte 01 in place of the empty segment.
inline const std::string ENGINEERING_SEGMENT_0 =
    "\"segments\": [{\"seen\": true, \"length\": 1, \"address\": 0, \"mode\": 0, \"headerMatches\": true, "
    "\"engineeringMarker\": true, \"bytesReceived\": 1, \"bytesDiffering\": 0}, {\"seen\": true";

}  // namespace expected
