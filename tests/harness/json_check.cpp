/*
 * Checks JSON by recursive descent over one shared position: a method that accepts its part leaves
 * `i` just past it, and one that does not returns false through fail(). value() chooses by the
 * first character, and members() and items() call it back for what they contain, so the call depth
 * follows the nesting of the text. No values are built; only member names are collected, to find
 * repeats within one object.
 */
#include "harness/json_check.h"

#include <cctype>
#include <cstring>
#include <set>

namespace {

struct Reader {
    const std::string& s;
    size_t i = 0;
    std::string error;

    // The first reason wins: after a "bad escape" in a name, members() calls fail() again with
    // "member name expected", and that one is dropped.
    bool fail(const char* why) {
        if (error.empty()) error = std::string(why) + " at offset " + std::to_string(i);
        return false;
    }
    // strchr also finds the terminating null of its list, so a null byte must be ruled out first
    // or it would pass as white space.
    void space() {
        while (i < s.size() && s[i] && std::strchr(" \t\r\n", s[i])) ++i;
    }
    bool literal(const char* word) {
        size_t n = std::strlen(word);
        // compare() stops at the end of the text, so a cut-off "tru" is merely unequal.
        if (s.compare(i, n, word) != 0) return fail("unknown word");
        i += n;
        return true;
    }
    bool digits() {
        size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from || fail("digit expected");
    }
    bool number() {
        if (s[i] == '-') ++i;
        // A leading 0 stands alone: "012" is accepted up to offset 1, and isStrictJson then
        // reports text after the value.
        if (i < s.size() && s[i] == '0') ++i;
        else if (!digits()) return false;
        // Steps over the point, then demands a digit, so "1." fails.
        if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (!digits()) return false;
        }
        return true;
    }
    // Entered at the opening quote; `text` may be null when the caller needs only the check.
    bool string(std::string* text) {
        ++i;
        while (i < s.size() && s[i] != '"') {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20) return fail("raw control character in a string");
            if (c == '\\') {
                // Steps onto the escaped character, so that an escaped quote does not end the
                // loop.
                ++i;
                if (i >= s.size() || !std::strchr("\"\\/bfnrtu", s[i])) return fail("bad escape");
                if (s[i] == 'u') {
                    for (int k = 1; k <= 4; ++k)
                        if (i + k >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + k])))
                            return fail("bad \\u escape");
                    i += 4;
                }
            }
            if (text) *text += s[i];
            ++i;
        }
        if (i >= s.size()) return fail("unterminated string");
        ++i;
        return true;
    }
    bool members() {
        ++i;
        space();
        // The empty object is taken only here; after a comma the loop insists on a name, which is
        // what refuses {"a":1,}.
        if (i < s.size() && s[i] == '}') return ++i, true;
        std::set<std::string> names;
        for (;;) {
            space();
            std::string name;
            if (i >= s.size() || s[i] != '"' || !string(&name)) return fail("member name expected");
            if (!names.insert(name).second) return fail("repeated member name");
            space();
            if (i >= s.size() || s[i++] != ':') return fail("':' expected");
            if (!value()) return false;
            space();
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == '}') return ++i, true;
            return fail("',' or '}' expected");
        }
    }
    bool items() {
        ++i;
        space();
        // As in members(), only an empty array may close here: in "[1,]" value() meets the bracket
        // at offset 3 and fails.
        if (i < s.size() && s[i] == ']') return ++i, true;
        for (;;) {
            if (!value()) return false;
            space();
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == ']') return ++i, true;
            return fail("',' or ']' expected");
        }
    }
    bool value() {
        space();
        if (i >= s.size()) return fail("value expected");
        switch (s[i]) {
        case '{': return members();
        case '[': return items();
        case '"': return string(nullptr);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) ? number() : fail("value expected");
        }
    }
};

}  // namespace

bool isStrictJson(const std::string& text, std::string& error) {
    Reader reader{text, 0, ""};
    bool ok = reader.value();
    if (ok) {
        reader.space();
        // A valid value followed by anything but white space is still refused.
        if (reader.i != text.size()) ok = reader.fail("text after the value");
    }
    error = reader.error;
    return ok;
}

bool isStrictAsciiJson(const std::string& text, std::string& error) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        // Stricter than JSON itself: tabs and carriage returns are refused even between values. A
        // line end inside a string passes here but fails in string().
        if (byte >= 0x7F || (byte < 0x20 && byte != '\n')) {
            error = "byte " + std::to_string(byte) + " at offset " + std::to_string(i) + " is not printable ASCII";
            return false;
        }
    }
    return isStrictJson(text, error);
}
