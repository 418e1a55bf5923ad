// A strict reader of JSON text (RFC 8259): the whole text one value, nothing
// a lenient reader would forgive (trailing commas, bare words, raw control
// characters, a repeated member name). For checking files that other
// programs' JSON readers must take.
#pragma once
#include <string>

// True when `text` is valid JSON; otherwise false with where and why in `error`.
bool isStrictJson(const std::string& text, std::string& error);
// The same, and every byte printable ASCII or a line end.
bool isStrictAsciiJson(const std::string& text, std::string& error);
