// zr48-append-lines: appends numbered lines to one file through the ledger's
// locked append, for the tests of several processes appending at once.
//
//   zr48-append-lines FILE TAG COUNT LONGEST
//
// Line i (from 1) reads "TAG i n=N " and then N times the letter of TAG, N
// between 1 and LONGEST, so that a reader can tell a whole line from a torn
// or mixed one. Exit 0 when every line was appended, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

int main(int argc, char* argv[]) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: zr48-append-lines FILE TAG COUNT LONGEST\n");
        return 1;
    }
    const std::string path = argv[1];
    const std::string tag = argv[2];
    const long count = std::atol(argv[3]);
    const long longest = std::atol(argv[4]);
    if (tag.empty() || count <= 0 || longest <= 0) return 1;
    for (long i = 1; i <= count; ++i) {
        // Lengths spread over the whole range, different in each process.
        const long n = (i * 7919 + long(tag[0]) * 104729) % longest + 1;
        const std::string line =
            tag + " " + std::to_string(i) + " n=" + std::to_string(n) + " " + std::string(size_t(n), tag[0]) + "\n";
        if (!platformAppendLocked(path, line)) {
            std::fprintf(stderr, "zr48-append-lines: line %ld: %s\n", i,
                         platformErrorText(platformLastError()).c_str());
            return 1;
        }
    }
    return 0;
}
