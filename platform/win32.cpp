// Win32 implementation of the platform interface.
#include "platform/platform.h"

#include <windows.h>
#include <initguid.h>
#include <devguid.h>
#include <mmsystem.h>
#include <setupapi.h>

#include <shellapi.h>

#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/port_text.h"

// ---------------------------------------------------------------------------
// UTF-8 inside, UTF-16 for the system's wide calls.

namespace {

std::wstring wideText(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], length);
    return wide;
}

std::string utf8Text(const wchar_t* wide, size_t count) {
    if (count == 0) return std::string();
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, int(count), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, int(count), &text[0], length, nullptr, nullptr);
    return text;
}

}  // namespace

std::vector<std::string> platformArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // The same arguments as main's, or main's own if the system's differ.
    if (!wide || count != argc) {
        if (wide) LocalFree(wide);
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(utf8Text(wide[i], wcslen(wide[i])));
    LocalFree(wide);
    return arguments;
}

std::FILE* platformOpenFile(const std::string& path, const char* mode) {
    return _wfopen(wideText(path).c_str(), wideText(mode).c_str());
}

std::filesystem::path platformPath(const std::string& path) { return std::filesystem::path(wideText(path)); }

// ---------------------------------------------------------------------------
// The port list and what SetupAPI tells of each port. Reads the registry
// only: no port is opened here.

namespace {

const char* const SERIAL_PORT_KEY = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
const char* const PORT_LIST_VARIABLE = "ZR48_PORTS";
// Longest value name and data of the port list we read.
constexpr DWORD REGISTRY_TEXT_SIZE = 256;
// Longest device property we keep (a friendly name, a hardware ID list).
constexpr DWORD DEVICE_PROPERTY_SIZE = 1024;

std::vector<std::string> registryPorts() {
    std::vector<std::string> names;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIAL_PORT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    for (DWORD index = 0;; ++index) {
        char valueName[REGISTRY_TEXT_SIZE];
        BYTE data[REGISTRY_TEXT_SIZE];
        DWORD nameLength = sizeof valueName;
        DWORD dataLength = sizeof data - 1;
        DWORD type = 0;
        LONG result = RegEnumValueA(key, index, valueName, &nameLength, nullptr, &type, data, &dataLength);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        data[dataLength] = 0;
        names.push_back(reinterpret_cast<const char*>(data));
    }
    RegCloseKey(key);
    return names;
}

// COM names are matched as Windows does, without regard to case.
std::string upperCase(std::string name) {
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return name;
}

// The "PortName" a Ports-class device was given (COM3), empty without one.
std::string devicePortName(HDEVINFO devices, SP_DEVINFO_DATA& device) {
    HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return std::string();
    char name[REGISTRY_TEXT_SIZE] = {};
    DWORD length = sizeof name - 1;
    DWORD type = 0;
    LONG result = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &length);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ ? std::string(name) : std::string();
}

// A text property of a device; of a list (the hardware IDs) the first entry.
std::string deviceProperty(HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property) {
    BYTE value[DEVICE_PROPERTY_SIZE + 2] = {};
    if (!SetupDiGetDeviceRegistryPropertyA(devices, &device, property, nullptr, value, DEVICE_PROPERTY_SIZE, nullptr))
        return std::string();
    return reinterpret_cast<const char*>(value);
}

// Upper-case port name -> details, for every present device of the Ports class.
std::map<std::string, std::string> portClassDetails() {
    std::map<std::string, std::string> details;
    HDEVINFO devices = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) return details;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        std::string port = devicePortName(devices, device);
        if (port.empty()) continue;
        std::string line;
        appendPortDetail(line, "friendly", deviceProperty(devices, device, SPDRP_FRIENDLYNAME));
        appendPortDetail(line, "hwid", deviceProperty(devices, device, SPDRP_HARDWAREID));
        details[upperCase(port)] = line;
    }
    SetupDiDestroyDeviceInfoList(devices);
    return details;
}

}  // namespace

std::vector<std::string> platformListPorts() {
    if (const char* list = std::getenv(PORT_LIST_VARIABLE)) return splitPortList(list, platformPortListSeparator());
    return registryPorts();
}

char platformPortListSeparator() { return ';'; }

std::vector<PortDescription> platformDescribePorts() {
    std::map<std::string, std::string> known = portClassDetails();
    std::vector<PortDescription> ports;
    for (const std::string& name : platformListPorts()) {
        auto it = known.find(upperCase(name));
        ports.push_back({name, it == known.end() ? std::string() : it->second});
    }
    return ports;
}

// ---------------------------------------------------------------------------
// End requests (platformWatchEndRequests): Ctrl+C and Ctrl+Break, and the
// station's request to its worker, an event named by the worker's process
// id that the station makes before the worker runs. A thread of ours notes
// the first request and sets endWake, which the waits below wait on.

namespace {

volatile LONG endRequest = 0;
// Manual reset: once set, every wait of the run returns at once.
HANDLE endWake = nullptr;
// Held while a locked append writes: an end forced meanwhile waits for it.
SRWLOCK appendWriting = SRWLOCK_INIT;
// The grace of a run asked to end.
constexpr DWORD END_GRACE_MS = 5000;
// The exit codes of the requests, as POSIX reports SIGINT and SIGTERM.
constexpr LONG CTRL_C_EXIT_CODE = 130;
constexpr LONG END_EXIT_CODE = 143;

std::string endEventName(DWORD processId) { return "Local\\zr48-update-end-" + std::to_string(processId); }

bool endRequestsWatched() { return endWake != nullptr; }

// As TerminateProcess by another would end us, but never within an append's writing.
void endAtOnce() {
    AcquireSRWLockExclusive(&appendWriting);
    TerminateProcess(GetCurrentProcess(), UINT(endRequest));
}

DWORD WINAPI endAfterGrace(void*) {
    Sleep(END_GRACE_MS);
    endAtOnce();
    return 0;
}

// A request after the first changes nothing: the grace runs from the first.
void requestEnd(LONG exitCode) {
    if (InterlockedCompareExchange(&endRequest, exitCode, 0) != 0) return;
    SetEvent(endWake);
    if (HANDLE grace = CreateThread(nullptr, 0, endAfterGrace, nullptr, 0, nullptr)) CloseHandle(grace);
}

DWORD WINAPI watchStationRequest(void* event) {
    if (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0) requestEnd(END_EXIT_CODE);
    return 0;
}

BOOL WINAPI noteConsoleEnd(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    requestEnd(event == CTRL_C_EVENT ? CTRL_C_EXIT_CODE : END_EXIT_CODE);
    return TRUE;
}

bool pipeHasInputOrEnded(HANDLE pipe) {
    DWORD available = 0;
    return !PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available > 0;
}

// Sleeps, returning early once an end is requested.
void sleepUntilEnd(DWORD milliseconds) {
    if (endRequestsWatched()) WaitForSingleObject(endWake, milliseconds);
    else Sleep(milliseconds);
}

}  // namespace

void platformWatchEndRequests() {
    if (endWake) return;
    endWake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!endWake) return;
    SetConsoleCtrlHandler(noteConsoleEnd, TRUE);
    HANDLE stationRequest = OpenEventA(SYNCHRONIZE, FALSE, endEventName(GetCurrentProcessId()).c_str());
    if (!stationRequest) return;
    if (HANDLE watcher = CreateThread(nullptr, 0, watchStationRequest, stationRequest, 0, nullptr))
        CloseHandle(watcher);
}

int platformEndRequest() { return int(endRequest); }

// ---------------------------------------------------------------------------
// Port I/O.

namespace {

constexpr DWORD WRITE_LIMIT_MS = 500;
constexpr DWORD TRANSFER_READ_INTERVAL_MS = 20;
constexpr DWORD TRANSFER_READ_CONSTANT_MS = 1;

HANDLE handleOf(PortHandle port) { return reinterpret_cast<HANDLE>(port); }

// The profile last applied to each open port.
std::map<PortHandle, TimeoutProfile> profiles;

TimeoutProfile profileOf(PortHandle port) {
    auto it = profiles.find(port);
    return it == profiles.end() ? TimeoutProfile::Search : it->second;
}

// Traditional Chinese (Big5) for the console's output.
constexpr UINT BIG5_CODE_PAGE = 950;
// The console's output code page before the run; 0 when there is nothing to restore.
UINT savedOutputCodePage = 0;

// Sleep(1) lasts a whole scheduler tick (up to 15.6 ms) unless the timer
// resolution is raised; the waits of the link need about a millisecond.
constexpr UINT FINE_TIMER_MS = 1;
bool fineTimerRaised = false;

void restoreOutputCodePage() {
    if (savedOutputCodePage == 0) return;
    SetConsoleOutputCP(savedOutputCodePage);
    savedOutputCodePage = 0;
}

void restoreTimer() {
    if (!fineTimerRaised) return;
    timeEndPeriod(FINE_TIMER_MS);
    fineTimerRaised = false;
}

void undoRunSettings() {
    restoreOutputCodePage();
    restoreTimer();
}

// A halted run ends only by Ctrl+C or by closing its window; the command
// prompt it was started from must not be left in Big5, nor the machine with
// the fine timer.
BOOL WINAPI undoOnConsoleEnd(DWORD) {
    undoRunSettings();
    return FALSE;
}

void undoAtEnd() {
    static bool registered = false;
    if (registered) return;
    std::atexit(undoRunSettings);
    SetConsoleCtrlHandler(undoOnConsoleEnd, TRUE);
    registered = true;
}

void useFineTimer() {
    if (fineTimerRaised || timeBeginPeriod(FINE_TIMER_MS) != TIMERR_NOERROR) return;
    fineTimerRaised = true;
    undoAtEnd();
}

}  // namespace

const char* platformPortNamePrefix() { return "\\\\.\\"; }

PortAccess platformPortAccess(const std::string&) { return PortAccess::Present; }

PortHandle platformOpenPort(const std::string& path) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return INVALID_PORT;
    return reinterpret_cast<PortHandle>(handle);
}

bool platformSetTimeouts(PortHandle port, TimeoutProfile profile) {
    COMMTIMEOUTS timeouts{};
    if (profile == TimeoutProfile::Search) {
        // MAXDWORD interval with zero totals: a read returns at once.
        timeouts.ReadIntervalTimeout = MAXDWORD;
    } else {
        timeouts.ReadIntervalTimeout = TRANSFER_READ_INTERVAL_MS;
        timeouts.ReadTotalTimeoutConstant = TRANSFER_READ_CONSTANT_MS;
    }
    timeouts.WriteTotalTimeoutConstant = WRITE_LIMIT_MS;
    if (!SetCommTimeouts(handleOf(port), &timeouts)) return false;
    profiles[port] = profile;
    return true;
}

bool platformConfigureLine(PortHandle port, uint32_t baudRate) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(handleOf(port), &dcb);
    dcb.BaudRate = baudRate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fNull = FALSE;
    // Left from an earlier program these would stop or swallow bytes of
    // the binary stream (XON/XOFF, DSR gating, reads aborted by a line error).
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fParity = FALSE;
    return SetCommState(handleOf(port), &dcb) != 0;
}

IoResult platformRead(PortHandle port, uint8_t* data, uint32_t length) {
    DWORD got = 0;
    BOOL ok = ReadFile(handleOf(port), data, length, &got, nullptr);
    return {ok != 0, uint32_t(got)};
}

IoResult platformWrite(PortHandle port, const uint8_t* data, uint32_t length) {
    DWORD written = 0;
    BOOL ok = WriteFile(handleOf(port), data, length, &written, nullptr);
    return {ok != 0, uint32_t(written)};
}

void platformClosePort(PortHandle port) {
    profiles.erase(port);
    CloseHandle(handleOf(port));
}

// Without overlapped I/O there is no waiting on a port for input. Under the
// transfer profile the read itself has waited its millisecond; under the
// search profile a read returns at once, so a millisecond's sleep stands in,
// which keeps a byte's latency near 1 ms and the loop from spinning.
void platformWaitForInput(PortHandle port, uint32_t maxMilliseconds) {
    if (maxMilliseconds == 0 || profileOf(port) == TimeoutProfile::Transfer) return;
    useFineTimer();
    Sleep(1);
}

int32_t platformLastError() { return int32_t(GetLastError()); }

OpenFailure platformOpenFailure(int32_t error) {
    switch (DWORD(error)) {
    // A COM port is opened for one program at a time; the next one is refused access.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return OpenFailure::Busy;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST: return OpenFailure::Missing;
    default: return OpenFailure::Other;
    }
}

std::string platformErrorText(int32_t error) {
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(error),
                             0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    if (n == 0) return "error " + std::to_string(error);
    return std::string(text, n);
}

uint32_t platformTickCount() { return GetTickCount(); }

// Whole seconds since boot, of the counter whose low 32 bits are the tick
// count: a step of the time of day cannot stretch or cut the search.
int64_t platformSecondsClock() { return int64_t(GetTickCount64() / 1000); }

void platformSleepMilliseconds(uint32_t milliseconds) {
    useFineTimer();
    sleepUntilEnd(milliseconds);
}

namespace {

bool stdinIsConsole() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace

namespace {
bool consoleTextsInBig5 = false;
}  // namespace

void platformConsoleBegin(bool big5Texts) {
    // Keys read from a pipe or file are taken byte for byte, as typed.
    if (!stdinIsConsole()) _setmode(_fileno(stdin), _O_BINARY);
    consoleTextsInBig5 = big5Texts;
    if (!big5Texts) return;
    UINT current = GetConsoleOutputCP();  // 0 without a console
    if (current == 0 || current == BIG5_CODE_PAGE) return;
    if (!SetConsoleOutputCP(BIG5_CODE_PAGE)) return;
    savedOutputCodePage = current;
    undoAtEnd();
}

namespace {
DWORD consoleHandleId = STD_OUTPUT_HANDLE;
FILE* consoleStream = stdout;

// Text beyond ASCII in UTF-8 (a label or an operator's name the user typed)
// goes to the console as its letters: in the console's code page they would
// come out as others. ASCII and what is no UTF-8 go as bytes, as always.
bool writtenAsLetters(HANDLE console, const std::string& text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return false;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0) <= 0)
        return false;
    const std::wstring wide = wideText(text);
    DWORD written;
    WriteConsoleW(console, wide.data(), DWORD(wide.size()), &written, nullptr);
    return true;
}
}  // namespace

void platformConsoleWrite(const char* text, size_t length) {
    HANDLE out = GetStdHandle(consoleHandleId);
    DWORD mode;
    if (!GetConsoleMode(out, &mode)) {
        // Redirected: the bytes unchanged but for the text mode's CR LF.
        std::fwrite(text, 1, length, consoleStream);
        std::fflush(consoleStream);
        return;
    }
    // Not through the runtime: it converts console text with its own locale,
    // which knows nothing of the console's code page (Big5 came out as
    // Latin-1 letters). The console reads the bytes in its code page. Line
    // ends as the text mode wrote them, whatever the console's newline mode.
    std::string lines;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n') lines += '\r';
        lines += text[i];
    }
    DWORD written;
    if (!consoleTextsInBig5 && writtenAsLetters(out, lines)) return;
    WriteConsoleA(out, lines.data(), DWORD(lines.size()), &written, nullptr);
}

void platformConsoleToStandardError() {
    consoleHandleId = STD_ERROR_HANDLE;
    consoleStream = stderr;
    _setmode(_fileno(stdout), _O_BINARY);
}

// A write to a pipe without a reader fails with an error here; there is no signal.
void platformSurviveLostReader() {}

namespace {

// How often a key wait looks for a key while an end request may come.
constexpr DWORD KEY_LOOK_MS = 10;

// Whether a key may be read without waiting past an end request: a pipe and
// the console cannot be waited on together with it, so they are looked at.
bool keyComesBeforeEnd(bool console) {
    if (!endRequestsWatched()) return true;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const bool pipe = !console && GetFileType(input) == FILE_TYPE_PIPE;
    if (!console && !pipe) return platformEndRequest() == 0;
    while (platformEndRequest() == 0) {
        if (console ? _kbhit() != 0 : pipeHasInputOrEnded(input)) return true;
        WaitForSingleObject(endWake, KEY_LOOK_MS);
    }
    return false;
}

}  // namespace

int platformReadKey() {
    const bool console = stdinIsConsole();
    if (!keyComesBeforeEnd(console)) return -1;
    if (!console) {
        unsigned char key;
        return _read(_fileno(stdin), &key, 1) == 1 ? key : -1;
    }
    int key = _getch();
    // Function and cursor keys come as a lead byte and a scan code; the
    // scan code alone could read as a letter (Shift+F6 as 'Y').
    if (key == 0x00 || key == 0xE0) _getch();
    return key;
}

bool platformInputWaiting() {
    if (stdinIsConsole()) return _kbhit() != 0;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    // A file is read at once; a pipe that has ended reads as its end.
    return GetFileType(input) != FILE_TYPE_PIPE || pipeHasInputOrEnded(input);
}

// ---------------------------------------------------------------------------
// Files.

namespace {

// The volume and file index that tell one file from another, whatever its name.
bool fileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& identity) {
    HANDLE file = CreateFileW(wideText(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(file, &identity) != 0;
    CloseHandle(file);
    return known;
}

}  // namespace

void platformFlushToDisk(std::FILE* file) {
    if (std::fflush(file) == 0) FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))));
}

bool platformRenameOver(const std::string& from, const std::string& to) {
    return MoveFileExW(wideText(from).c_str(), wideText(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool platformReadableByOthers(const std::string&) { return false; }

bool platformListenerReusesAddress() { return false; }

void platformKeepFromChildren(intptr_t handle) {
    SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

bool platformSameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION first, second;
    if (fileIdentity(a, first) && fileIdentity(b, second))
        return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
               first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
    return upperCase(normalPath(a)) == upperCase(normalPath(b));
}

// Locked appends.

namespace {

// The appends lock one byte far past the end of any ledger, not the ledger's
// own bytes: a Windows lock is mandatory, and a reader of the ledger must not
// be refused while another process appends.
constexpr DWORD APPEND_LOCK_OFFSET_HIGH = 0x40000000;
constexpr DWORD APPEND_LOCK_LENGTH = 1;

bool writeAll(HANDLE file, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        DWORD written = 0;
        if (!WriteFile(file, text.data() + done, DWORD(text.size() - done), &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

}  // namespace

namespace {

bool moveTo(HANDLE file, LONGLONG offset) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

// Under the lock the end cannot move: no other append runs.
bool appendLinesWhole(HANDLE file, const std::string& text) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return false;
    const LONGLONG end = size.QuadPart;
    char last = '\n';
    DWORD got = 0;
    if (end > 0 && (!moveTo(file, end - 1) || !ReadFile(file, &last, 1, &got, nullptr) || got != 1)) return false;
    if (moveTo(file, end) && writeAll(file, last == '\n' ? text : "\n" + text) && FlushFileBuffers(file))
        return true;
    // The part that went out is taken back: the file ends where it ended.
    const DWORD reason = GetLastError();
    if (moveTo(file, end) && SetEndOfFile(file)) FlushFileBuffers(file);
    SetLastError(reason);
    return false;
}

}  // namespace

bool platformAppendLocked(const std::string& path, const std::string& text) {
    HANDLE file = CreateFileW(wideText(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED lockAt = {};
    lockAt.OffsetHigh = APPEND_LOCK_OFFSET_HIGH;
    bool ok = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, APPEND_LOCK_LENGTH, 0, &lockAt) != 0;
    if (ok) {
        AcquireSRWLockExclusive(&appendWriting);
        ok = text.empty() || appendLinesWhole(file, text);
        ReleaseSRWLockExclusive(&appendWriting);
        const DWORD reason = GetLastError();
        UnlockFileEx(file, 0, APPEND_LOCK_LENGTH, 0, &lockAt);
        SetLastError(reason);
    }
    const DWORD reason = GetLastError();
    CloseHandle(file);
    SetLastError(reason);
    return ok;
}

std::string platformHostName() {
    // The DNS host name, as gethostname gives it elsewhere.
    char name[256];
    DWORD length = sizeof name;
    if (!GetComputerNameExA(ComputerNameDnsHostname, name, &length)) return std::string();
    return std::string(name, length);
}

uint32_t platformProcessId() { return uint32_t(GetCurrentProcessId()); }

std::string platformExecutablePath() {
    wchar_t path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return utf8Text(path, n);
}

char platformPathSeparator() { return '\\'; }

void platformIdle() {
    // A halted run may sit for hours before its window is closed; the fine
    // timer costs the whole machine power all that time.
    restoreTimer();
    if (!endRequestsWatched())
        for (;;) Sleep(INFINITE);
    WaitForSingleObject(endWake, INFINITE);
}

// ---------------------------------------------------------------------------
// Child processes and their pipes.

namespace {

// How often a wait looks at its pipes: anonymous pipes cannot be waited on.
constexpr DWORD PIPE_LOOK_MS = 10;
// The exit code of a child we ended, as POSIX reports one ended by SIGTERM.
constexpr UINT ENDED_EXIT_CODE = 143;

HANDLE handleOfPipe(PipeHandle pipe) { return reinterpret_cast<HANDLE>(pipe); }
HANDLE handleOfProcess(ProcessHandle process) { return reinterpret_cast<HANDLE>(process); }

// Every child is in it; closing it, at our end, ends them.
HANDLE childJob = nullptr;
// Each running child's end request (platformWatchEndRequests), by process handle.
std::map<ProcessHandle, HANDLE> endEvents;
// Set on a stop request; wakes a wait on the pipes.
HANDLE stopEvent = nullptr;
volatile LONG stopRequests = 0;

HANDLE jobForChildren() {
    if (childJob) return childJob;
    childJob = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (childJob) SetInformationJobObject(childJob, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return childJob;
}

// The window is closing and takes us along: the children finish their units alone.
void letChildrenGo() {
    if (!childJob) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    SetInformationJobObject(childJob, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

BOOL WINAPI countStopRequest(DWORD event) {
    InterlockedIncrement(&stopRequests);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) letChildrenGo();
    if (stopEvent) SetEvent(stopEvent);
    return TRUE;
}

// One argument as the C runtime of the child splits its command line.
std::string quotedArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string text = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        text.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, '\\');
    return text + "\"";
}

// A pipe whose `childEnd` (0 read, 1 write) the child inherits.
bool makeChildPipe(HANDLE ends[2], int childEnd) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&ends[0], &ends[1], &inherit, 0)) return false;
    SetHandleInformation(ends[1 - childEnd], HANDLE_FLAG_INHERIT, 0);
    return true;
}

HANDLE nullDevice() {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                       nullptr);
}

bool pipeHasInput(PipeHandle pipe) { return pipeHasInputOrEnded(handleOfPipe(pipe)); }

}  // namespace

namespace {

// Starts the child with `start`'s standard handles as the only handles it
// inherits: CreateProcess would otherwise hand it every inheritable handle
// we hold, whoever made it so, and a pipe or file a worker holds stays open
// until that worker ends.
bool createChild(const std::string& program, const std::string& commandLine, STARTUPINFOW& start,
                 PROCESS_INFORMATION& child) {
    HANDLE inherited[3] = {start.hStdInput, start.hStdOutput};
    DWORD count = 2;
    if (start.hStdError != INVALID_HANDLE_VALUE) inherited[count++] = start.hStdError;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    STARTUPINFOEXW extended{};
    extended.StartupInfo = start;
    extended.StartupInfo.cb = sizeof extended;
    extended.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(extended.lpAttributeList, 1, 0, &size)) return false;
    // The arguments as they are, letters beyond the ANSI code page included.
    std::wstring wideLine = wideText(commandLine);
    // No console: the console's Ctrl+C and its closing do not reach the child.
    // Suspended until it is in the job, so that nothing of it runs outside.
    const bool ok = UpdateProcThreadAttribute(extended.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                              count * sizeof(HANDLE), nullptr, nullptr) &&
                    CreateProcessW(wideText(program).c_str(), &wideLine[0], nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                   nullptr, &extended.StartupInfo, &child);
    DeleteProcThreadAttributeList(extended.lpAttributeList);
    return ok;
}

}  // namespace

bool platformStartProcess(const std::string& program, const std::vector<std::string>& arguments,
                          StartedProcess& started) {
    HANDLE input[2], output[2];
    if (!makeChildPipe(input, 0)) return false;
    if (!makeChildPipe(output, 1)) {
        CloseHandle(input[0]);
        CloseHandle(input[1]);
        return false;
    }
    std::string commandLine = quotedArgument(program);
    for (const std::string& argument : arguments) commandLine += " " + quotedArgument(argument);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = input[0];
    start.hStdOutput = output[1];
    start.hStdError = nullDevice();
    PROCESS_INFORMATION child{};
    const bool ok = createChild(program, commandLine, start, child);
    if (start.hStdError != INVALID_HANDLE_VALUE) CloseHandle(start.hStdError);
    CloseHandle(input[0]);
    CloseHandle(output[1]);
    if (!ok) {
        CloseHandle(input[1]);
        CloseHandle(output[0]);
        return false;
    }
    if (HANDLE job = jobForChildren()) AssignProcessToJobObject(job, child.hProcess);
    // Made before the child runs, so that the child finds it from its start.
    if (HANDLE event = CreateEventA(nullptr, TRUE, FALSE, endEventName(child.dwProcessId).c_str()))
        endEvents[reinterpret_cast<ProcessHandle>(child.hProcess)] = event;
    ResumeThread(child.hThread);
    CloseHandle(child.hThread);
    started = {reinterpret_cast<ProcessHandle>(child.hProcess), reinterpret_cast<PipeHandle>(input[1]),
               reinterpret_cast<PipeHandle>(output[0])};
    return true;
}

IoResult platformReadPipe(PipeHandle pipe, char* data, uint32_t length) {
    DWORD available = 0;
    if (!PeekNamedPipe(handleOfPipe(pipe), nullptr, 0, nullptr, &available, nullptr)) return {false, 0};
    if (available == 0) return {true, 0};
    DWORD got = 0;
    if (!ReadFile(handleOfPipe(pipe), data, available < length ? available : length, &got, nullptr))
        return {false, 0};
    return {true, uint32_t(got)};
}

bool platformWritePipe(PipeHandle pipe, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        DWORD n = 0;
        if (!WriteFile(handleOfPipe(pipe), text.data() + written, DWORD(text.size() - written), &n, nullptr))
            return false;
        written += n;
    }
    return true;
}

void platformClosePipe(PipeHandle pipe) {
    if (pipe != INVALID_PIPE) CloseHandle(handleOfPipe(pipe));
}

void platformWaitForPipes(const std::vector<PipeHandle>& pipes, uint32_t maxMilliseconds) {
    const ULONGLONG deadline = GetTickCount64() + maxMilliseconds;
    useFineTimer();
    for (;;) {
        for (PipeHandle pipe : pipes)
            if (pipeHasInput(pipe)) return;
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return;
        DWORD slice = DWORD(deadline - now < PIPE_LOOK_MS ? deadline - now : PIPE_LOOK_MS);
        if (stopEvent && WaitForSingleObject(stopEvent, slice) == WAIT_OBJECT_0) return;
        if (!stopEvent) Sleep(slice);
    }
}

bool platformProcessEnded(ProcessHandle process, int& exitCode) {
    if (WaitForSingleObject(handleOfProcess(process), 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(handleOfProcess(process), &code);
    CloseHandle(handleOfProcess(process));
    auto request = endEvents.find(process);
    if (request != endEvents.end()) {
        CloseHandle(request->second);
        endEvents.erase(request);
    }
    exitCode = int(code);
    return true;
}

namespace {

// A child asked to end that is still there after the grace is ended by force.
DWORD WINAPI endAfterChildGrace(void* process) {
    if (WaitForSingleObject(static_cast<HANDLE>(process), PROCESS_END_GRACE_MS) == WAIT_TIMEOUT)
        TerminateProcess(static_cast<HANDLE>(process), ENDED_EXIT_CODE);
    CloseHandle(static_cast<HANDLE>(process));
    return 0;
}

}  // namespace

void platformEndProcess(ProcessHandle process) {
    auto request = endEvents.find(process);
    HANDLE held = nullptr;
    if (request != endEvents.end() && SetEvent(request->second) &&
        DuplicateHandle(GetCurrentProcess(), handleOfProcess(process), GetCurrentProcess(), &held, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
        if (HANDLE waiter = CreateThread(nullptr, 0, endAfterChildGrace, held, 0, nullptr)) {
            CloseHandle(waiter);
            return;
        }
        CloseHandle(held);
    }
    TerminateProcess(handleOfProcess(process), ENDED_EXIT_CODE);
}

void platformWatchStopRequests() {
    if (!stopEvent) stopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(countStopRequest, TRUE);
}

int platformStopRequests() { return int(stopRequests); }

bool platformOutputIsTerminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int platformTerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void platformEraseLines(int lines) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) return;
    COORD from = {0, SHORT(info.dwCursorPosition.Y > lines ? info.dwCursorPosition.Y - lines : 0)};
    DWORD cells = DWORD(info.dwSize.Y - from.Y) * DWORD(info.dwSize.X);
    DWORD done = 0;
    FillConsoleOutputCharacterA(out, ' ', cells, from, &done);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, from, &done);
    SetConsoleCursorPosition(out, from);
}
