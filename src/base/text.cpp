/*
 * Counts and cuts UTF-8 text by finding the bytes that begin a sequence, without validating it.
 */
#include "base/text.hpp"

namespace mirun::base {
namespace {
// Continuation bytes look like 10xxxxxx.
bool starts_sequence(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
}  // namespace

size_t code_points(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += starts_sequence(c);
    return n;
}

std::string_view prefix_code_points(std::string_view text, size_t limit) {
    // For "aéb" and limit 2, the third start is 'b' at byte 3, so "aé" is returned.
    size_t starts = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (starts_sequence(text[i]) && starts++ == limit) return text.substr(0, i);
    return text;
}

std::string echo_prefix(std::string_view text) {
    const std::string_view kept = prefix_code_points(text, kEchoCodePoints);
    return kept.size() < text.size() ? std::string(kept) + "…" : std::string(text);
}

}  // namespace mirun::base
