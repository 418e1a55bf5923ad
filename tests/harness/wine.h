// The Windows build under Wine for end-to-end runs: a prefix of its own per
// run, copied from one made by wineboot; COM names mapped to pseudo-terminals
// before Wine starts in it; the host's own serial ports taken out of the
// port list; the program started with its standard input from a pipe.
// Linux only.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "harness/process.h"

// The Windows updater to test: ZR48_WINDOWS_EXE, "" when it is not set.
std::string windowsExecutable();

// Makes a new prefix at `directory` (anything there is removed first) and
// waits until its server has saved it. False, with the reason in `error`,
// when Wine is missing or the boot fails.
bool createWinePrefix(const std::string& directory, std::string& error);

// An X server without a screen (Xvfb), for Wine programs that need a
// window: a console of their own is one. Ended by the destructor.
class VirtualDisplay {
public:
    VirtualDisplay() = default;
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Starts the server on a free display; false, with the reason in
    // `error`, when Xvfb is missing or does not come up.
    bool start();
    std::string name;  // ":N" once started
    std::string error;

private:
    ChildProcess server_;
};

class WineSession {
public:
    // A copy of `basePrefix` at `directory`; removed again by the destructor.
    WineSession(const std::string& basePrefix, const std::string& directory);
    ~WineSession();
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;

    // Before start(): COM name (COM5) for a Unix device path.
    bool mapPort(const std::string& comName, const std::string& unixPath);
    // Before start(): the X display Wine's windows go to (none by default).
    void useDisplay(const std::string& display) { display_ = display; }
    // Starts Wine in the prefix and keeps it running with an idle process,
    // waits for the port list, and removes every port that was not mapped.
    bool start();
    // After start(): takes a mapped port out of the port list; it can still be opened by name.
    bool unlistPort(const std::string& comName);
    // The COM names of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, as a program sees them.
    std::vector<std::string> serialPorts();
    // `windowsProgram` copied into `workDir` and run there under Wine.
    ChildProcess run(const std::string& windowsProgram, const std::string& workDir, const std::string& input,
                     bool closeInputAfter, const std::vector<std::string>& arguments = {},
                     const std::map<std::string, std::string>& environment = {});
    // `windowsProgram` run where it lies, in the working directory `workDir`;
    // `environment` is added to what Wine hands on to it.
    ChildProcess runInPlace(const std::string& windowsProgram, const std::string& workDir, const std::string& input,
                            bool closeInputAfter, const std::vector<std::string>& arguments = {},
                            const std::map<std::string, std::string>& environment = {});

    std::string error;

private:
    ProcessOptions wineOptions() const;
    // Runs wine with `arguments` to its end; its exit code, -1 on a time-out.
    int runWine(const std::vector<std::string>& arguments, std::string& output, int timeoutMs);
    // value name -> COM name of the SERIALCOMM key; false when it cannot be read.
    bool readSerialComm(std::vector<std::pair<std::string, std::string>>& entries);
    // Deletes one value of the SERIALCOMM key; false, with the reason in `error`, when it stays.
    bool deleteSerialCommValue(const std::string& valueName, const std::string& comName);

    std::string prefix_;
    std::vector<std::string> mapped_;
    std::string display_;
    ChildProcess holder_;
    bool started_ = false;
};
