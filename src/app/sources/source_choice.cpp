/*
 * Turns a kind and an optional value, both text, into the variants the capture cells hold; no
 * input is reported as an error, a bad index becomes 0 and an unknown kind becomes none.
 */
#include "app/sources/source_choice.hpp"

#include <charconv>

namespace mirun::app::sources {

uint32_t parse_source_index(const std::optional<std::string>& value) {
    if (!value) return 0;
    std::string_view v = *value;
    // from_chars takes no plus sign, so one is dropped here; a second, as in "++2", fails the
    // digit test.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.front() < '0' || v.front() > '9') return 0;
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars succeeds on leading digits alone, so "12a" is refused by where it stopped.
    if (ec != std::errc() || end != v.data() + v.size()) return 0;
    return n;
}

CaptureSource parse_capture_source(std::string_view kind, const std::optional<std::string>& value) {
    if (kind == "off") return SourceOff{};
    if (kind == "monitor") return SourceMonitor{parse_source_index(value)};
    if (kind == "camera") return SourceCamera{parse_source_index(value)};
    if (kind == "window") return SourceWindow{value.value_or("")};
    if (kind == "spout" && value && !value->empty()) return SourceSpout{*value};
    return SourceNone{};
}

GameSource parse_game_source(std::string_view kind, const std::optional<std::string>& value) {
    if (kind == "window") return SourceWindow{value.value_or("")};
    if (kind == "camera") return SourceCamera{parse_source_index(value)};
    if (kind == "monitor") return SourceMonitor{parse_source_index(value)};
    return SourceNone{};
}

}  // namespace mirun::app::sources
