// How the program ends, for the scripts that run it.
#pragma once

inline constexpr int EXIT_RUN_ENDED = 0;
// A failed authentication ends the run without an update; the exit code says so.
inline constexpr int EXIT_AUTHENTICATION_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_DEVICE_NOT_FOUND = 3;
inline constexpr int EXIT_DEVICE_REFUSED = 4;
inline constexpr int EXIT_UPDATE_FAILED = 5;
inline constexpr int EXIT_UPDATE_DUE = 10;
// The plain run would send the device's own software version again, and
// nothing newer: a unit updated a minute ago, which a script must not take
// for one that needs the update.
inline constexpr int EXIT_SAME_SOFTWARE_DUE = 11;

struct ExitCodeMeaning {
    int code;
    const char* meaning;
};

inline constexpr ExitCodeMeaning EXIT_CODE_MEANINGS[] = {
    {EXIT_RUN_ENDED, "the run ended normally: updated, nothing due, or declined"},
    {EXIT_AUTHENTICATION_FAILED, "the device refused the authentication; nothing was written"},
    {EXIT_USAGE, "usage error: nothing was sent to any port"},
    {EXIT_DEVICE_NOT_FOUND, "no port answered as the device (--batch), or no port that --port names is there"},
    {EXIT_DEVICE_REFUSED, "device fault, or the device stopped answering before anything was written (with options)"},
    {EXIT_UPDATE_FAILED, "the update started and failed, in any phase, or failed --verify (with options)"},
    {EXIT_UPDATE_DUE, "--info: the package is newer (software or bootloader)"},
    {EXIT_SAME_SOFTWARE_DUE, "--info: only the same software version would be sent again"},
};
