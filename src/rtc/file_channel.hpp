#pragma once
// Framing of the "mirun-file" data channel: text controls (begin/end/abort) around binary chunks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "rtc/messages.hpp"

namespace mirun::rtc {

inline constexpr size_t kFileControlMaxBytes = 512;
inline constexpr size_t kFileChunkMaxBytes = 16384;
inline constexpr uint64_t kFileMaxSize = 16'000'000;

struct FileReceiveState {
    struct Idle {};
    struct Receiving { std::string hash; uint64_t size = 0; uint64_t received = 0; };
    struct Failed {};
    std::variant<Idle, Receiving, Failed> state;
};

// One message of the file channel; the event to report, if any.
std::optional<FileEvent> file_text_message(FileReceiveState& s, const std::string& peer, std::string_view text);
std::optional<FileEvent> file_binary_message(FileReceiveState& s, const std::string& peer,
                                             std::span<const uint8_t> data);

}  // namespace mirun::rtc
