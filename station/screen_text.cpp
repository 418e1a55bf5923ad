/*
 * Measures and cuts UTF-8 text by terminal columns instead of bytes. The public functions walk the
 * text letter by letter: letterLength gives the bytes to step over, letterColumns the columns they
 * take. Both cuts therefore fall between letters, not inside one. Nothing is kept between calls.
 */
#include "station/screen_text.h"

namespace {

const char* const ELLIPSIS = "\xE2\x80\xA6";   // U+2026, one column

// The length of the UTF-8 letter at `at`, 1 for a byte that begins none.
size_t letterLength(const std::string& text, size_t at) {
    const unsigned char first = static_cast<unsigned char>(text[at]);
    // A first byte from 0xF5 up lands in the 3 case here; the next line turns it back to 1, as it
    // does a letter cut off by the text's end.
    const size_t length = first >= 0xF0 && first < 0xF5 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 && first < 0xE0 ? 2 : 1;
    if (first >= 0xF5 || at + length > text.size()) return 1;
    for (size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
    return length;
}

char32_t letterAt(const std::string& text, size_t at, size_t length) {
    const unsigned char first = static_cast<unsigned char>(text[at]);
    if (length == 1) return first;
    // The mask keeps the first byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    char32_t letter = first & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) letter = (letter << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return letter;
}

// The East Asian wide and full-width blocks.
bool wide(char32_t letter) {
    return (letter >= 0x1100 && letter <= 0x115F) || (letter >= 0x2E80 && letter <= 0xA4CF && letter != 0x303F) ||
           (letter >= 0xAC00 && letter <= 0xD7A3) || (letter >= 0xF900 && letter <= 0xFAFF) ||
           (letter >= 0xFE30 && letter <= 0xFE4F) || (letter >= 0xFF00 && letter <= 0xFF60) ||
           (letter >= 0xFFE0 && letter <= 0xFFE6) || (letter >= 0x1F300 && letter <= 0x1F64F) ||
           (letter >= 0x20000 && letter <= 0x3FFFD);
}

size_t letterColumns(const std::string& text, size_t at, size_t length) {
    return length > 1 && wide(letterAt(text, at, length)) ? 2 : 1;
}

}  // namespace

size_t textColumns(const std::string& text) {
    size_t columns = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t length = letterLength(text, at);
        columns += letterColumns(text, at, length);
        at += length;
    }
    return columns;
}

std::string headColumns(const std::string& text, size_t columns) {
    size_t used = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = letterLength(text, at);
        const size_t next = used + letterColumns(text, at, length);
        // A wide letter with one column left is dropped, so the result may be a column short.
        if (next > columns) break;
        used = next;
        at += length;
    }
    return text.substr(0, at);
}

std::string tailColumns(const std::string& text, size_t columns) {
    const size_t total = textColumns(text);
    if (total <= columns) return text;
    // Without this, columns - 1 below would wrap around and the whole text would come back.
    if (columns == 0) return "";
    // Skip letters until what is left fits beside the ellipsis.
    size_t left = total;
    size_t at = 0;
    // One column is the ellipsis's: "abcdef" in 4 columns skips three letters and gives "…def".
    while (at < text.size() && left > columns - 1) {
        const size_t length = letterLength(text, at);
        left -= letterColumns(text, at, length);
        at += length;
    }
    return ELLIPSIS + text.substr(at);
}
