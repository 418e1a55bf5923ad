// The Windows build under Wine for end-to-end runs: a prefix of its own per
// run, copied from one made by wineboot; COM names mapped to pseudo-terminals
// before Wine starts in it; the host's own serial ports taken out of the
// port list; the program started with its standard input from a pipe.
// Linux only.
#pragma once
#include <string>
#include <vector>

#include "harness/process.h"

// The Windows updater to test: ZR48_WINDOWS_EXE, "" when it is not set.
std::string windowsExecutable();

// Makes a new prefix at `directory` (anything there is removed first) and
// waits until its server has saved it. False, with the reason in `error`,
// when Wine is missing or the boot fails.
bool createWinePrefix(const std::string& directory, std::string& error);

class WineSession {
public:
    // A copy of `basePrefix` at `directory`; removed again by the destructor.
    WineSession(const std::string& basePrefix, const std::string& directory);
    ~WineSession();
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;

    // Before start(): COM name (COM5) for a Unix device path.
    bool mapPort(const std::string& comName, const std::string& unixPath);
    // Starts Wine in the prefix and keeps it running with an idle process,
    // waits for the port list, and removes every port that was not mapped.
    bool start();
    // The COM names of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, as a program sees them.
    std::vector<std::string> serialPorts();
    // `windowsProgram` copied into `workDir` and run there under Wine.
    ChildProcess run(const std::string& windowsProgram, const std::string& workDir, const std::string& input,
                     bool closeInputAfter);

    std::string error;

private:
    ProcessOptions wineOptions() const;
    // Runs wine with `arguments` to its end; its exit code, -1 on a time-out.
    int runWine(const std::vector<std::string>& arguments, std::string& output, int timeoutMs);
    // value name -> COM name of the SERIALCOMM key; false when it cannot be read.
    bool readSerialComm(std::vector<std::pair<std::string, std::string>>& entries);

    std::string prefix_;
    std::vector<std::string> mapped_;
    ChildProcess holder_;
    bool started_ = false;
};
