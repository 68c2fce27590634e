/*
 * Follows one incoming file per peer through text controls and binary chunks, and turns them into
 * events for the room session. Both functions work on the same FileReceiveState: a begin opens a
 * transfer, chunks count up against the announced size, and an end or abort returns to Idle. A
 * message that does not fit the state or the format yields no event. A chunk that breaks a limit
 * moves to Failed, where chunks and new begins are ignored until an end or abort arrives.
 */
#include "rtc/file_channel.hpp"

#include <nlohmann/json.hpp>

#include "base/json_limits.hpp"

namespace mirun::rtc {
namespace {

// Accepts exactly 64 lower-case hex digits, so equal hashes are equal strings and the plain
// comparison at "end" is enough.
bool valid_hash(const nlohmann::json& h) {
    if (!h.is_string()) return false;
    const auto& s = h.get_ref<const std::string&>();
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::optional<FileEvent> file_text_message(FileReceiveState& s, const std::string& peer, std::string_view text) {
    // Length and nesting are checked on the raw text, before the parser builds anything from it.
    if (text.size() > kFileControlMaxBytes || !base::json_nesting_within(text)) return std::nullopt;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto t = j.find("t");
    auto h = j.find("hash");
    if (t == j.end() || !t->is_string() || h == j.end() || !valid_hash(*h)) return std::nullopt;
    const std::string& type = t->get_ref<const std::string&>();
    std::string hash = h->get<std::string>();
    if (type == "begin") {
        // Failed still waits for the end or abort of the broken file; a begin is taken again once
        // that has arrived.
        if (std::holds_alternative<FileReceiveState::Failed>(s.state)) return std::nullopt;
        auto sz = j.find("size");
        if (sz == j.end() || !sz->is_number_integer()) return std::nullopt;
        // A negative number is parsed as signed and is refused here, before the conversion to
        // unsigned below; 0 is caught by the range check.
        if (!sz->is_number_unsigned() && sz->get<int64_t>() < 1) return std::nullopt;
        uint64_t size = sz->get<uint64_t>();
        if (size < 1 || size > kFileMaxSize) return std::nullopt;
        s.state = FileReceiveState::Receiving{hash, size, 0};
        return file_event::Begin{peer, hash, size};
    }
    if (type == "end" || type == "abort") {
        // The state is reset before the hashes are compared, so a mismatching "end" closes the
        // transfer too and is reported as an Abort. That Abort carries the hash from the begin,
        // not the one in this message.
        auto old = std::exchange(s.state, FileReceiveState::Idle{});
        auto* r = std::get_if<FileReceiveState::Receiving>(&old);
        if (!r) return std::nullopt;
        if (type == "end" && r->hash == hash) return file_event::End{peer, hash};
        return file_event::Abort{peer, r->hash};
    }
    return std::nullopt;
}

std::optional<FileEvent> file_binary_message(FileReceiveState& s, const std::string& peer,
                                             std::span<const uint8_t> data) {
    auto* r = std::get_if<FileReceiveState::Receiving>(&s.state);
    if (!r || data.empty()) return std::nullopt;
    // With size 20000, chunks of 16384 and 3616 bytes are taken and bring received to 20000; one
    // more byte would make 20001 and fails the transfer.
    if (data.size() <= kFileChunkMaxBytes && r->received + data.size() <= r->size) {
        r->received += data.size();
        return file_event::Chunk{peer, std::vector<uint8_t>(data.begin(), data.end())};
    }
    // Copied before the state is replaced, because that assignment destroys the record r points
    // to.
    std::string hash = r->hash;
    s.state = FileReceiveState::Failed{};
    return file_event::Abort{peer, hash};
}

}  // namespace mirun::rtc
