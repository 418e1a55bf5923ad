// The operating system, behind one small interface: serial ports, clocks,
// console and keyboard, the executable's path. posix.cpp and win32.cpp
// implement it; nothing outside platform/ includes an OS header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// An open port: the OS handle (file descriptor or HANDLE) as an integer.
using PortHandle = intptr_t;
inline constexpr PortHandle INVALID_PORT = -1;

// The two read/write time-out profiles of the link.
//   Search:   a read returns at once with what has arrived (possibly nothing);
//             a write gives up after 500 ms with part of its bytes written.
//   Transfer: a read of one byte returns as soon as it is there, or after 1 ms
//             with nothing; writes as under Search.
enum class TimeoutProfile { Search, Transfer };

// Outcome of one platform read or write: whether the call itself succeeded,
// and how many bytes it moved (0 or more).
struct IoResult {
    bool ok;
    uint32_t count;
};

// Serial ports.
// Names in the system's list order, or those of ZR48_PORTS when it is set
// (separated by platformPortListSeparator(); set and empty: no ports).
std::vector<std::string> platformListPorts();
// The separator of a list of ports in ZR48_PORTS: ':' on POSIX, ';' on Windows.
char platformPortListSeparator();

// What the system knows of one port of its list, for --list-ports.
struct PortDescription {
    std::string name;      // as the search uses it (Linux: /dev/ttyUSB0; Windows: COM3)
    std::string details;   // one line, ASCII, "key=value" pairs separated by two blanks, empty when unknown;
                           // Linux: driver=ftdi_sio  usb=0403:6001  serial=A5XK3RJT  product=FT232R USB UART
                           // Windows: friendly=USB Serial Port (COM3)  hwid=USB\VID_0403&PID_6001
};
// Every port of platformListPorts(), in the list's order (the search tries
// them last first). Opens no port.
std::vector<PortDescription> platformDescribePorts();
// POSIX only, for tests: the same, read from a tty class directory of their
// own in place of /sys/class/tty.
std::vector<PortDescription> platformDescribePortsFrom(const std::string& ttyClassDir);
// What a long port name needs before it to be opened ("\\.\" on Windows,
// where COM10 and up live only in the device namespace; empty elsewhere).
const char* platformPortNamePrefix();
// Whether a port is there and this user may open it, told without opening
// it (Windows cannot tell without opening: Present).
enum class PortAccess { Present, Missing, Denied };
PortAccess platformPortAccess(const std::string& name);
PortHandle platformOpenPort(const std::string& path);     // exclusive, read and write
bool platformSetTimeouts(PortHandle port, TimeoutProfile profile);
bool platformConfigureLine(PortHandle port, uint32_t baudRate);  // 8N1, raw, no flow control, DTR/RTS off
IoResult platformRead(PortHandle port, uint8_t* data, uint32_t length);
IoResult platformWrite(PortHandle port, const uint8_t* data, uint32_t length);
void platformClosePort(PortHandle port);
// Blocks until input may be waiting on the port or maxMilliseconds have passed.
void platformWaitForInput(PortHandle port, uint32_t maxMilliseconds);
int32_t platformLastError();

// Why platformOpenPort failed, from platformLastError() read right after it.
enum class OpenFailure { Denied, Busy, Missing, Other };
OpenFailure platformOpenFailure(int32_t error);
// The system's own words for an error number of platformLastError().
std::string platformErrorText(int32_t error);

// Clocks.
uint32_t platformTickCount();       // milliseconds, monotonic, wraps at 2^32
int64_t platformSecondsClock();     // whole seconds of the same monotonic clock
void platformSleepMilliseconds(uint32_t milliseconds);

// Console and keyboard.
void platformConsoleBegin(bool big5Texts);   // console set-up for the run; undone at exit
void platformConsoleWrite(const char* text, size_t length);
// From here on the console's texts go to standard error, and standard output
// takes bytes unchanged (no CR LF on Windows) for a machine reader.
void platformConsoleToStandardError();
// A reader of a pipe that goes away makes the writes to it fail, rather than
// end the process (SIGPIPE) in the middle of an update.
void platformSurviveLostReader();
// One key without echo and without Enter from a console or terminal; one byte
// from standard input otherwise. -1 at the end of input. A cursor, function or
// Esc key from a terminal is one key too, read as a value that is no letter.
int platformReadKey();
// Whether platformReadKey would return at once: a byte has arrived on
// standard input, or it has ended (a console: a key was pressed). Never waits.
bool platformInputWaiting();

// The command line and files by name. Text inside the program is UTF-8, a
// path as the user typed it included.
// The program's arguments, argv[0] first, as the user typed them: on Windows
// read again in UTF-16 from the process's command line (main's argv holds
// them in the ANSI code page, where a letter outside it becomes '?');
// elsewhere main's own.
std::vector<std::string> platformArguments(int argc, char** argv);
// std::fopen of a UTF-8 path (on Windows through its UTF-16 name).
std::FILE* platformOpenFile(const std::string& path, const char* mode);
// A UTF-8 path as std::filesystem and the file streams take it: on Windows
// a std::string would be read in the ANSI code page.
std::filesystem::path platformPath(const std::string& path);

// Files.
// Hands what stdio holds of `file` to the system and asks the system to put
// it on the disk; best effort: a file system that cannot does not make the
// file unwritable.
void platformFlushToDisk(std::FILE* file);
// Renames `from` to `to` in one step, replacing a file there: a reader of
// `to` finds the old file or the new one, never neither. The new name is
// then put on the disk with its folder (POSIX; Windows writes it through).
// False otherwise, with the reason in platformLastError().
bool platformRenameOver(const std::string& from, const std::string& to);
// Whether two paths name one file: the same file on the disk when both
// exist (links and other spellings of the name included), otherwise the same
// path once made absolute and normal (on Windows, without regard to case).
bool platformSameFile(const std::string& a, const std::string& b);
// Whether users other than the file's owner and group may read it (a secret
// such as the web page's token must not be): its "other" read bit on POSIX.
// On Windows false: who may read a file is its folder's access list, which
// keeps a user's own folders to that user.
bool platformReadableByOthers(const std::string& path);
// Whether a listening socket may take its address over from connections
// that are closing (SO_REUSEADDR): on POSIX it lets a station restarted at
// once listen again; on Windows the same option would let a second program
// take a port that is in use, so it stays off there.
bool platformListenerReusesAddress();
// Keeps a descriptor or handle opened outside this floor (a socket of the web
// page) from the child processes: close-on-exec, not inherited.
void platformKeepFromChildren(intptr_t handle);

// Files of lines that several processes append to at once (the ledger).
// Appends the lines of `text` to the file at `path` as one whole, under an
// exclusive lock that every such append takes (flock / LockFileEx): all of
// it written and synced to disk, or, when any of it failed, the file cut
// back to where it ended. A file that does not end with a line end (a line
// cut short by a full disk, a power cut or an older program) gets one first,
// so that no line is glued to a cut one. A file made here is synced into its
// folder (POSIX). An empty text only checks that the file can be appended
// to. False when the append failed (platformLastError tells why).
bool platformAppendLocked(const std::string& path, const std::string& text);
// This machine's name, "" when the system will not tell.
std::string platformHostName();
// This process's id.
uint32_t platformProcessId();

// The running executable's full path.
std::string platformExecutablePath();
char platformPathSeparator();

// Blocks the process without using the processor, for good unless end
// requests are watched: then until one is requested.
void platformIdle();

// Child processes: this program run again for one unit, its standard input
// and output on pipes of ours, its standard error to the null device. A
// child is kept out of the console's Ctrl+C and ends when we end, however we
// end (SIGTERM from the kernel on Linux; a job object on Windows), except
// that closing the console window lets it go to finish its unit alone.
using ProcessHandle = intptr_t;   // process id or HANDLE
using PipeHandle = intptr_t;      // file descriptor or HANDLE
inline constexpr PipeHandle INVALID_PIPE = -1;

struct StartedProcess {
    ProcessHandle process;
    PipeHandle input;    // the child's standard input: ours to write
    PipeHandle output;   // the child's standard output: ours to read
};
// False when the program could not be started.
bool platformStartProcess(const std::string& program, const std::vector<std::string>& arguments,
                          StartedProcess& started);
// What has arrived, without waiting: count 0 when nothing has; ok false at
// the end of the pipe (the writer is gone) or when it failed.
IoResult platformReadPipe(PipeHandle pipe, char* data, uint32_t length);
// All of `text`; false when the reader is gone.
bool platformWritePipe(PipeHandle pipe, const std::string& text);
void platformClosePipe(PipeHandle pipe);
// Blocks until one of `pipes` has something to read or has ended, a stop
// has been requested, or maxMilliseconds have passed.
void platformWaitForPipes(const std::vector<PipeHandle>& pipes, uint32_t maxMilliseconds);
// True once the process has ended, with its exit code (128 + the signal's
// number when a signal ended it); the process is then gone for good.
bool platformProcessEnded(ProcessHandle process, int& exitCode);
// Asks the process to end and returns at once: SIGTERM; on Windows the end
// request it watches (platformWatchEndRequests), and TerminateProcess after
// PROCESS_END_GRACE_MS if it is still there (a child that watches none, or
// one that hangs). A run asked to end ends itself within 5 s either way.
void platformEndProcess(ProcessHandle process);
// How long the station gives a worker asked to end before it ends it by force.
inline constexpr uint32_t PROCESS_END_GRACE_MS = 10000;

// Stop requests: SIGINT, SIGTERM and SIGHUP; Ctrl+C, Ctrl+Break and closing
// the console window on Windows. Counted from the call on; the process is
// not ended by them.
void platformWatchStopRequests();
int platformStopRequests();

// End requests of a run: SIGINT, SIGTERM and SIGHUP on POSIX; on Windows
// Ctrl+C and Ctrl+Break, and the station's request to its worker. The first
// one is only noted: the waits of the platform (port input, keys, sleeps,
// platformIdle) return early once it is, and the run, which looks at
// platformEndRequest() in its waits, ends through its own way out. Later
// requests change nothing; 5 s after the first one the process is ended at
// once with its exit code, but never within a locked append's writing
// (right after it instead): the ledger is whole or cut back.
void platformWatchEndRequests();
// 0 while no end has been requested; otherwise the exit code of the request
// (128 + the signal's number; on Windows 130 for Ctrl+C, 143 otherwise, as
// POSIX reports SIGINT and SIGTERM).
int platformEndRequest();

// The screen of a live view on standard output.
bool platformOutputIsTerminal();
// Columns of the terminal or console window; 0 when standard output is none.
int platformTerminalColumns();
// Moves the cursor up `lines` lines to the start of the line and clears
// from there to the end of the screen.
void platformEraseLines(int lines);
