/*
 * Prepares outside text for the log: one pass escapes control bytes, another cuts vid values from
 * request targets.
 */
#include "service_log.hpp"

#include <fmt/format.h>

namespace mirun::room_service {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and UTF-8 text would
        // be escaped.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += ch;
    }
    return out;
}

std::string without_vid(std::string_view target) {
    std::string out(target);
    for (size_t at = out.find('?'); at != std::string::npos; at = out.find('&', at + 1)) {
        // Matches only right after '?' or '&': ?a=1&vid=v1&b=2 becomes ?a=1&vid=…&b=2, while xvid=
        // stays.
        if (out.compare(at + 1, 4, "vid=") != 0) continue;
        const size_t value = at + 5;
        const size_t end = out.find('&', value);
        out.replace(value, (end == std::string::npos ? out.size() : end) - value, "…");
    }
    return out;
}

}  // namespace mirun::room_service
