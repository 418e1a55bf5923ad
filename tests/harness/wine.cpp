#include "harness/wine.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const char* const SERIALCOMM_KEY = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
// The key as it is written in system.reg.
const char* const PORTS_SECTION = "[Software\\\\Wine\\\\Ports]";

long long nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void pauseMs(int ms) {
    timespec t = {ms / 1000, long(ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

ProcessOptions optionsFor(const std::string& prefix) {
    ProcessOptions options;
    options.environment["WINEPREFIX"] = prefix;
    // Also keeps Debian's wrapper from printing its wine32 hint into the output.
    options.environment["WINEDEBUG"] = "-all";
    // No Mono or Gecko: nothing here needs them, and wineboot would look for them.
    options.environment["WINEDLLOVERRIDES"] = "mscoree=d;mshtml=d";
    options.unsetEnvironment = {"DISPLAY", "WAYLAND_DISPLAY"};
    return options;
}

// Ends the prefix's server and every Wine process in it, and waits for that.
void stopServer(const std::string& prefix) {
    std::string server = findProgram("wineserver");
    if (server.empty()) return;
    ProcessOptions options = optionsFor(prefix);
    options.arguments = {"-k"};
    std::string ignored;
    runToEnd(server, options, ignored, 20000);
    options.arguments = {"-w"};
    runToEnd(server, options, ignored, 20000);
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

std::string windowsExecutable() {
    const char* exe = std::getenv("ZR48_WINDOWS_EXE");
    return exe ? exe : "";
}

bool createWinePrefix(const std::string& directory, std::string& error) {
    std::string wine = findProgram("wine");
    if (wine.empty()) {
        error = "wine is not installed (scripts/setup installs it)";
        return false;
    }
    std::error_code ec;
    fs::remove_all(directory, ec);
    fs::create_directories(fs::path(directory).parent_path(), ec);
    ProcessOptions options = optionsFor(directory);
    options.arguments = {"wineboot", "--init"};
    std::string output;
    int rc = runToEnd(wine, options, output, 120000);
    stopServer(directory);
    if (rc != 0 || !fs::exists(directory + "/system.reg")) {
        error = "wineboot --init failed (" + std::to_string(rc) + "): " + output;
        return false;
    }
    return true;
}

VirtualDisplay::~VirtualDisplay() { killProcess(server_); }

bool VirtualDisplay::start() {
    std::string server = findProgram("Xvfb");
    if (server.empty()) {
        error = "Xvfb is not installed (scripts/setup installs it)";
        return false;
    }
    // The server picks a free display and writes its number to our output.
    ProcessOptions options;
    options.arguments = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"};
    server_ = startProcess(server, options);
    for (long long end = nowMs() + 20000; nowMs() < end;) {
        std::istringstream lines(server_.output);
        std::string line;
        while (std::getline(lines, line) && !lines.eof()) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                name = ":" + line;
                return true;
            }
        }
        if (waitForExit(server_, 100)) break;
    }
    error = "Xvfb did not start: " + server_.output;
    return false;
}

WineSession::WineSession(const std::string& basePrefix, const std::string& directory) : prefix_(directory) {
    std::error_code ec;
    fs::remove_all(prefix_, ec);
    fs::copy(basePrefix, prefix_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) error = "cannot copy the prefix " + basePrefix + ": " + ec.message();
    // Debian's Wine names the server's temporary directory in this file. A
    // copy must not share it: server directories are keyed by the prefix's
    // inode, and a new prefix may get the inode of one whose server is
    // still shutting down.
    fs::remove(prefix_ + "/wineserver", ec);
}

WineSession::~WineSession() {
    closeInput(holder_);
    if (started_) stopServer(prefix_);
    killProcess(holder_);
    std::error_code ec;
    fs::remove_all(prefix_, ec);  // does not follow dosdevices/z: into /
}

ProcessOptions WineSession::wineOptions() const {
    ProcessOptions options = optionsFor(prefix_);
    if (!display_.empty()) {
        options.environment["DISPLAY"] = display_;
        options.unsetEnvironment = {"WAYLAND_DISPLAY"};
    }
    return options;
}

bool WineSession::mapPort(const std::string& comName, const std::string& unixPath) {
    // Wine's mount manager reads HKLM\Software\Wine\Ports once, when Wine
    // starts in the prefix, so the mapping goes into the saved registry.
    const std::string path = prefix_ + "/system.reg";
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string value = "\"" + comName + "\"=\"" + unixPath + "\"\n";
    size_t section = text.find(std::string("\n") + PORTS_SECTION);
    if (section == std::string::npos) {
        text += std::string("\n") + PORTS_SECTION + " 0\n" + value;
    } else {
        size_t at = text.find('\n', section + 1) + 1;
        while (at < text.size() && text[at] == '#') at = text.find('\n', at) + 1;
        text.insert(at, value);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    mapped_.push_back(comName);
    return bool(out);
}

int WineSession::runWine(const std::vector<std::string>& arguments, std::string& output, int timeoutMs) {
    ProcessOptions options = wineOptions();
    options.arguments = arguments;
    return runToEnd(findProgram("wine"), options, output, timeoutMs);
}

bool WineSession::readSerialComm(std::vector<std::pair<std::string, std::string>>& entries) {
    entries.clear();
    std::string output;
    if (runWine({"reg", "query", SERIALCOMM_KEY}, output, 20000) != 0) return false;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t type = line.find("REG_SZ");
        if (type == std::string::npos) continue;
        entries.emplace_back(trim(line.substr(0, type)), trim(line.substr(type + 6)));
    }
    return true;
}

bool WineSession::start() {
    if (!error.empty()) return false;
    std::string wine = findProgram("wine");
    if (wine.empty()) {
        error = "wine is not installed";
        return false;
    }
    // Wine shuts its services down when its last program ends, and the mount
    // manager lists the ports afresh when they start again. An idle command
    // interpreter keeps them up, so the trimmed list holds for the run.
    // Its output goes nowhere: the server and Wine's services it starts
    // write to it, and a full pipe that nobody reads would stop them all.
    ProcessOptions options = wineOptions();
    options.arguments = {"-c", "exec \"$0\" cmd.exe >/dev/null 2>&1", wine};
    holder_ = startProcess("/bin/sh", options);
    started_ = true;

    // The mount manager fills the key shortly after Wine has started: wait
    // for every mapped port, and for two equal readings.
    std::vector<std::pair<std::string, std::string>> entries, previous;
    bool settled = false;
    for (long long end = nowMs() + 30000; !settled && nowMs() < end; pauseMs(300)) {
        if (!readSerialComm(entries)) continue;
        size_t present = 0;
        for (const auto& name : mapped_)
            for (const auto& entry : entries) present += entry.second == name;
        settled = present == mapped_.size() && entries == previous;
        previous = entries;
    }
    if (!settled) {
        error = "the serial port list did not settle";
        return false;
    }
    // Wine also lists every /dev/ttyS*, /dev/ttyUSB* and /dev/ttyACM* of
    // the host (often the machine's console); the run must not probe those.
    for (const auto& entry : entries) {
        bool ours = false;
        for (const auto& name : mapped_) ours |= entry.second == name;
        if (!ours && !deleteSerialCommValue(entry.first, entry.second)) return false;
    }
    return true;
}

bool WineSession::deleteSerialCommValue(const std::string& valueName, const std::string& comName) {
    // Wine now and then fails to start reg.exe while its services are
    // still coming up; a second try goes through.
    std::string output;
    int rc = -1;
    for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) {
        if (attempt > 0) pauseMs(500);
        rc = runWine({"reg", "delete", SERIALCOMM_KEY, "/v", valueName, "/f"}, output, 20000);
    }
    if (rc != 0) error = "cannot remove " + comName + " from the port list: " + output;
    return rc == 0;
}

bool WineSession::unlistPort(const std::string& comName) {
    std::vector<std::pair<std::string, std::string>> entries;
    if (!readSerialComm(entries)) {
        error = "the port list cannot be read";
        return false;
    }
    for (const auto& entry : entries)
        if (entry.second == comName) return deleteSerialCommValue(entry.first, entry.second);
    error = comName + " is not in the port list";
    return false;
}

std::vector<std::string> WineSession::serialPorts() {
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> names;
    if (!readSerialComm(entries)) return {"(unreadable)"};
    for (const auto& entry : entries) names.push_back(entry.second);
    return names;
}

ChildProcess WineSession::run(const std::string& windowsProgram, const std::string& workDir,
                              const std::string& input, bool closeInputAfter,
                              const std::vector<std::string>& arguments,
                              const std::map<std::string, std::string>& environment) {
    std::string copy = workDir + "/" + fs::path(windowsProgram).filename().string();
    std::error_code ec;
    // Its own copy, so the only INI file beside it is one the test puts there.
    fs::copy_file(windowsProgram, copy, fs::copy_options::overwrite_existing, ec);
    return runInPlace(copy, workDir, input, closeInputAfter, arguments, environment);
}

ChildProcess WineSession::runInPlace(const std::string& windowsProgram, const std::string& workDir,
                                     const std::string& input, bool closeInputAfter,
                                     const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::string>& environment) {
    ProcessOptions options = wineOptions();
    options.arguments = {windowsProgram};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // Wine hands the Unix environment on to the Windows program.
    for (const auto& variable : environment) options.environment[variable.first] = variable.second;
    options.workingDirectory = workDir;
    ChildProcess child = startProcess(findProgram("wine"), options);
    writeInput(child, input);
    if (closeInputAfter) closeInput(child);
    return child;
}
