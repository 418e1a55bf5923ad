// zr48-console-screen: starts a program in a console of its own and prints,
// in UTF-8, what that console's screen shows once the program has gone
// quiet: the characters a technician would read, not the bytes written.
//   zr48-console-screen PROGRAM [QUIET_MS [ARGUMENT...]]
// Exit code 0 when the screen was read, 2 when the console or the program
// could not be set up.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr DWORD DEFAULT_QUIET_MS = 3000;
constexpr DWORD POLL_MS = 200;
constexpr DWORD LIMIT_MS = 60000;

// Rows 0 to the cursor's, trailing blanks dropped.
std::wstring screenText(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info)) return L"";
    std::wstring text;
    std::vector<wchar_t> row(size_t(info.dwSize.X));
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterW(console, row.data(), DWORD(row.size()), COORD{0, y}, &got)) break;
        std::wstring line(row.data(), got);
        line.erase(line.find_last_not_of(L' ') + 1);
        text += line + L"\n";
    }
    return text;
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

int fail(HANDLE report, const std::string& why) {
    std::string line = "zr48-console-screen: " + why + " (error " + std::to_string(GetLastError()) + ")\n";
    DWORD written;
    WriteFile(report, line.data(), DWORD(line.size()), &written, nullptr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // What we print goes where our standard output went before we took a
    // console of our own.
    HANDLE report = GetStdHandle(STD_OUTPUT_HANDLE);
    if (argc < 2) return fail(report, "usage: zr48-console-screen PROGRAM [QUIET_MS [ARGUMENT...]]");
    DWORD quietMs = argc > 2 ? DWORD(std::strtoul(argv[2], nullptr, 10)) : DEFAULT_QUIET_MS;

    FreeConsole();
    if (!AllocConsole()) return fail(report, "no console");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE screen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE keyboard = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE || keyboard == INVALID_HANDLE_VALUE) return fail(report, "no console handles");

    STARTUPINFOW start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = keyboard;
    start.hStdOutput = screen;
    start.hStdError = screen;
    PROCESS_INFORMATION child;
    // The arguments as typed, in UTF-16 (a cradle's name beyond the ANSI code
    // page), quoted; none holds a quote.
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words || count != argc) return fail(report, "cannot read the command line");
    std::wstring command = std::wstring(L"\"") + words[1] + L"\"";
    for (int i = 3; i < count; ++i) command += std::wstring(L" \"") + words[i] + L"\"";
    LocalFree(words);
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child))
        return fail(report, std::string("cannot start ") + argv[1]);

    // Until the screen has stayed the same for quietMs, or the program ended.
    std::wstring shown = screenText(screen);
    DWORD quiet = 0;
    for (DWORD waited = 0; quiet < quietMs && waited < LIMIT_MS; waited += POLL_MS) {
        if (WaitForSingleObject(child.hProcess, POLL_MS) == WAIT_OBJECT_0) break;
        std::wstring now = screenText(screen);
        quiet = now == shown ? quiet + POLL_MS : 0;
        shown = now;
    }
    shown = screenText(screen);
    TerminateProcess(child.hProcess, 0);
    std::string text = utf8(shown);
    DWORD written;
    WriteFile(report, text.data(), DWORD(text.size()), &written, nullptr);
    return 0;
}
