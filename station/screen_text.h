// Text as a terminal shows it: UTF-8 letters, each one column or, for the
// wide letters of Chinese, Japanese and Korean, two. A byte that is no part
// of a UTF-8 letter (a Big5 error line of the device) takes one column, as
// the frame counted it before it knew of letters.
#pragma once
#include <string>

size_t textColumns(const std::string& text);
// The longest beginning of `text` that fits `columns`.
std::string headColumns(const std::string& text, size_t columns);
// `text` as it fits `columns`: whole, or its end after "…" (the useful end
// of a port's path, "…usb-0:1.3:1.0-port0").
std::string tailColumns(const std::string& text, size_t columns);
