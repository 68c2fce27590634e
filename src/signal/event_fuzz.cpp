// Received signalling text: parse, classify, and print what decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signal/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = mirun::signal::parse_json_text(text);
    if (!parsed) return 0;
    mirun::signal::Json copy = parsed->value;
    auto ev = mirun::signal::event_from_parsed(std::move(*parsed));
    if (auto* m = ev.server()) (void)mirun::signal::to_string(*m);
    // The data-channel road hands over a value without the parser's repeated-key record.
    (void)mirun::signal::event_from_value(std::move(copy));
    return 0;
}
