/*
 * Makes a ledger of JSON lines in which everything follows from the attempt's number, the number
 * of attempts and the host, so the same arguments give the same bytes. makeLines sets the order:
 * an attempt that updates gets a started line, every attempt gets an ended line some attempts
 * later. It hands the text on in blocks, which makeLedger writes to a file and madeLedgerText
 * joins in memory. headOf builds the part that both lines of an attempt share.
 */
#include "harness/ledger_maker.h"

#include <cstdio>
#include <deque>
#include <functional>
#include <vector>

namespace {

constexpr const char* SHA = "5d41402abc4b2a76b9719d911017c592aaf9c4bd7a0f0a2d0c5e2c1b0a9f8e7d";
// Slots at work at once: an ended line lands this many started lines late.
constexpr uint64_t SLOTS = 8;
constexpr uint64_t SECONDS_APART = 31;
constexpr int64_t FIRST_SECOND = 1796083200;   // 2026-12-01T00:00:00Z

// For times from 1970 on. Years are counted from March, so that the leap day comes last, in eras
// of 400 years or 146097 days. FIRST_SECOND is day 20788: z = 740256, era 5, doe 9771, yoe 26, doy
// 275, mp 9, which gives day 1 of month 12 in 2026. January and February belong to the March year
// before, hence the 1 added for m <= 2.
std::string utc(int64_t seconds, int millis) {
    const int64_t day = seconds / 86400, rest = seconds % 86400;
    // Days since 1970 to a date (civil from days).
    int64_t z = day + 719468, era = z / 146097, doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365, y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03dZ", (long long)(y + (m <= 2)),
                  (long long)m, (long long)d, (long long)(rest / 3600), (long long)(rest / 60 % 60),
                  (long long)(rest % 60), millis);
    return text;
}

// "2026-12-01T00:00:31.037Z" becomes "20261201T000031.037Z"; the dot stays.
std::string fileTime(const std::string& utcText) {
    std::string out;
    for (char c : utcText)
        if (c != '-' && c != ':') out += c;
    return out;
}

struct Made {
    std::string head;   // "attempt" to "start"
    std::string start;
    int64_t startSecond;
    uint64_t i;
};

// The station PC whose ledger it is, unless another is asked for.
const char* const HOST = "station-pc-07";

// Both lines of attempt i get the same attempt id, serial, port and start, which is what pairs
// them; only `kind` differs. The text is left without its closing brace for the callers to go on
// with. `host` goes in twice and unescaped, so it must be short enough for the 512 bytes and free
// of quotes and backslashes.
Made headOf(uint64_t i, uint64_t attempts, const char* kind, const std::string& host) {
    const int64_t second = FIRST_SECOND + int64_t(i * SECONDS_APART);
    const std::string start = utc(second, int(i * 37 % 1000));
    const unsigned pid = unsigned(4000 + i % 60000);
    char head[512];
    std::snprintf(head, sizeof head,
                  "{\"record\":\"%s\",\"attempt\":\"%s-%u-%s-%08x\",\"serial\":\"%s\",\"port\":\"/dev/serial/"
                  "by-path/pci-0000:00:14.0-usb-0:%u.%u:1.0\",\"slot\":\"cradle %u\",\"host\":\"%s\","
                  "\"operator\":\"Anna Berg\",\"start\":\"%s\"",
                  kind, host.c_str(), pid, fileTime(start).c_str(), unsigned(i * 2654435761u),
                  madeSerial(i, attempts).c_str(), unsigned(1 + i % 4), unsigned(1 + i % SLOTS / 4),
                  unsigned(1 + i % SLOTS), host.c_str(), start.c_str());
    return {head, start, second, i};
}

const char* resultOf(uint64_t i) {
    // 7919 shares no factor with 100, so any 100 attempts in a row take each r once: 88 passed, 6
    // failed, 3 not due, 3 declined. Attempt 5 has r = 95 and is not due.
    const uint64_t r = i * 7919 % 100;
    return r < 88 ? "passed" : r < 94 ? "failed" : r < 97 ? "not due" : "declined";
}

// Goes by the first letter, as endedLine does; a new result in resultOf needs a first letter that
// fits these tests.
bool updates(const char* result) { return result[0] == 'p' || result[0] == 'f'; }

std::string before() { return "\"before\":{\"software\":\"3.1\",\"bootloader\":\"1.3\",\"variant\":2}"; }
std::string package() {
    return std::string("\"package\":{\"software\":\"3.2\",\"bootloader\":\"1.4\",\"language\":\"English\",\"sha256\":\"") +
           SHA + "\"}";
}

std::string startedLine(uint64_t i, uint64_t attempts, const std::string& host = HOST) {
    return headOf(i, attempts, "started", host).head + "," + before() + "," + package() + "}\n";
}

std::string endedLine(uint64_t i, uint64_t attempts, const std::string& host = HOST) {
    const Made made = headOf(i, attempts, "ended", host);
    const char* result = resultOf(i);
    const bool failed = result[0] == 'f', update = updates(result);
    // An update takes 120 to 136 seconds, less than the 8 * 31 = 248 until the attempt starts
    // whose line comes just before this ended line.
    const int duration = update ? 120 + int(i % 17) : 3;
    char middle[256];
    std::snprintf(middle, sizeof middle, ",\"end\":\"%s\",\"durationSeconds\":%d.%03d,\"result\":\"%s\",\"exitCode\":%d,",
                  utc(made.startSecond + duration, int((i * 37 + 333) % 1000)).c_str(), duration, int(i * 13 % 1000),
                  result, failed ? 5 : 0);
    std::string line = made.head + middle + before() + "," + package() + ",";
    line += update ? "\"due\":{\"software\":true,\"bootloader\":true},\"answer\":\"yes\","
                   : result[0] == 'n' ? "\"due\":{\"software\":false,\"bootloader\":false},\"answer\":\"up to date\","
                                      : "\"due\":{\"software\":true,\"bootloader\":true},\"answer\":\"no\","
                                        "\"reason\":\"already updated 2026-11-30T10:00:00.000Z\",";
    // The steps must agree with the result: a failed attempt breaks off in Phase-2 and never runs
    // Phase-3, and one without an update stops after the confirmation.
    line += std::string("\"steps\":{\"search\":\"ok\",\"identification\":\"ok\",\"confirmation\":\"ok\","
                        "\"authentication\":\"") +
            (update ? "ok" : "not run") + "\",\"Phase-1\":\"" + (update ? "ok" : "not run") + "\",\"Phase-2\":\"" +
            (failed ? "failed" : update ? "ok" : "not run") + "\",\"Phase-3\":\"" +
            (failed ? "not run" : update ? "ok" : "not run") + "\"},";
    if (update) line += std::string("\"verified\":") + (failed ? "false" : "true") +
                        ",\"after\":{\"software\":\"3.2\",\"bootloader\":\"1.4\"},";
    line += failed ? "\"errors\":[\"ErrorCode_6\",\"Updata Error !! Please reboot ZR48 and Upgrade software,Updata2 "
                     "Error\"],"
                   : "\"errors\":[],";
    return line + "\"programVersion\":\"1.4.0\",\"build\":\"0da3bce1a2b3\"}\n";
}

// The ledger's lines in the order of their appends, in blocks of about a MiB.
void makeLines(uint64_t attempts, const std::string& host, const std::function<void(const std::string&)>& take) {
    std::string block;
    std::deque<uint64_t> running;
    auto flush = [&](bool always) {
        if (!always && block.size() < (1u << 20)) return;
        take(block);
        block.clear();
    };
    for (uint64_t i = 0; i < attempts; ++i) {
        if (updates(resultOf(i))) block += startedLine(i, attempts, host);
        running.push_back(i);
        // The ninth attempt pushes out the oldest, so the ended line of attempt 0 follows the
        // start of attempt 8. Attempts that do not update wait in the queue as well, which keeps
        // the ended lines in the order of the starts.
        if (running.size() > SLOTS) {
            block += endedLine(running.front(), attempts, host);
            running.pop_front();
        }
        flush(false);
    }
    // The last attempts, eight at most, have no later start to push them out.
    for (uint64_t i : running) block += endedLine(i, attempts, host);
    flush(true);
}

}  // namespace

// Fewer units than attempts, so that serials come back: 1000 attempts share 701 units, and attempt
// 701 has the serial of attempt 0, ZR-10000000. The serial depends on `attempts` too, so a caller
// must pass the number the ledger was made with. The added 0x10000000 keeps small numbers from
// starting with zeros.
std::string madeSerial(uint64_t i, uint64_t attempts) {
    const uint64_t units = attempts * 7 / 10 + 1;
    char text[16];
    std::snprintf(text, sizeof text, "ZR-%08X", unsigned((i * 2654435761u) % units + 0x10000000u));
    return text;
}

// Replaces an existing file. Writing block by block keeps a large ledger out of memory.
bool makeLedger(const std::string& path, uint64_t attempts) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    makeLines(attempts, HOST, [&](const std::string& block) { std::fwrite(block.data(), 1, block.size(), out); });
    return std::fclose(out) == 0;
}

// Another host changes the host field and the attempt ids but not the serials, so two such texts
// show the same units at two stations.
std::string madeLedgerText(uint64_t attempts, const std::string& host) {
    std::string text;
    makeLines(attempts, host, [&](const std::string& block) { text += block; });
    return text;
}
