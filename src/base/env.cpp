/*
 * Reads environment variables as checked UTF-8 and trims Unicode white space. The switch helpers
 * all go through value(), so an unset variable and a malformed one look the same to them; trimming
 * uses a lenient decoder of its own and does not validate.
 */
#include "base/env.hpp"

#include <cstdint>
#include <cstdlib>

namespace mirun::base::env {

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        // Lead bytes 0xC0 and 0xC1 could only begin overlong ASCII, and those above 0xF4 only
        // values past U+10FFFF, so they fall through to the refusal.
        if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
        else return false;
        // The last continuation byte must lie inside the text: with two bytes starting at 0xE3,
        // index 0 + 2 is past 1, so it fails before any read there.
        if (i + extra >= s.size() + 0 && i + extra > s.size() - 1) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // These forms have well-shaped bytes, so only the value gives them away: 0xE0 0x80 0x80
        // decodes to 0, below 0x800.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

bool flag(const char* name) {
    auto v = value(name);
    return !(v && *v == "0");
}

bool exactly_one(const char* name) {
    auto v = value(name);
    return v && *v == "1";
}

bool is_set(const char* name) { return value(name).has_value(); }

namespace {

// Decodes one code point at s[i]; returns its byte length (1 on malformed input).
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end counts as one byte, which keeps the reads below within the
    // text.
    if (i + n > s.size()) n = 1;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

bool is_unicode_space(uint32_t cp) {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

std::string trim_unicode_space(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        uint32_t cp;
        size_t n = decode(s, begin, cp);
        if (!is_unicode_space(cp)) break;
        begin += n;
    }
    size_t end = begin;
    size_t i = begin;
    while (i < s.size()) {
        uint32_t cp;
        size_t n = decode(s, i, cp);
        i += n;
        // Moves only past a non-space, so inner spaces stay and a trailing run is dropped: "a b "
        // ends at 3.
        if (!is_unicode_space(cp)) end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

}  // namespace mirun::base::env
