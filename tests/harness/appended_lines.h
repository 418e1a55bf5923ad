// The file that several zr48-append-lines processes appended to, checked:
// every line whole, none lost, none twice. Linux only.
#pragma once
#include <string>

// "" when `text` holds exactly lines 1 to `count` of every tag in `tags`,
// each whole; otherwise what is wrong, naming the first bad line.
std::string appendedLinesProblem(const std::string& text, const std::string& tags, int count);
