/*
 * Parses the text line by line, marks each tag and number pair in a table of flags, and returns a
 * message at the first line that doesn't fit; totals are compared only after the whole text has
 * passed.
 */
#include "harness/appended_lines.h"

#include <cstdio>
#include <map>
#include <vector>

std::string appendedLinesProblem(const std::string& text, const std::string& tags, int count) {
    std::map<char, std::vector<bool>> seen;
    for (char tag : tags) seen[tag].assign(size_t(count) + 1, false);
    size_t begin = 0;
    size_t lines = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = text.substr(begin, end - begin);
        const std::string where = "line " + std::to_string(++lines) + " (" + line.substr(0, 24) + "...): ";
        char tag = 0;
        int number = 0, n = 0, consumed = 0;
        // For "A 3 n=5 AAAAA" consumed is 8, and 8 + 5 must equal the line's length of 13.
        if (std::sscanf(line.c_str(), "%c %d n=%d %n", &tag, &number, &n, &consumed) != 3 || consumed == 0)
            return where + "no line of zr48-append-lines";
        if (line.size() != size_t(consumed + n) || line.find_first_not_of(tag, size_t(consumed)) != std::string::npos)
            return where + "torn or mixed";
        if (!seen.count(tag) || number < 1 || number > count) return where + "not appended by this test";
        if (seen[tag][size_t(number)]) return where + "appended twice";
        seen[tag][size_t(number)] = true;
    }
    if (begin != text.size()) return "the file ends inside a line";
    // Repeats and strangers were refused above, so a matching total proves that no line is
    // missing.
    if (lines != tags.size() * size_t(count))
        return std::to_string(lines) + " lines, not " + std::to_string(tags.size() * size_t(count));
    return "";
}
