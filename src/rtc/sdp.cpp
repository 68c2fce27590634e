/*
 * Works on session descriptions as text, line by line: two functions return a rewritten copy,
 * others look up a value or measure the text, and a few turn ICE candidates into JSON and back.
 * Nothing is kept between calls. The private splitters return views into the caller's string, so a
 * view handed back, such as the ufrag, lives only as long as that string. For H.264, rtpmap lines
 * tell which payload types carry the codec, and fmtp and feedback lines are then matched to them
 * by the payload type's text.
 */
#include "rtc/sdp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/env.hpp"

namespace mirun::rtc {
namespace {

// Lines split at LF, one CR before the LF removed; a trailing piece without LF counts.
std::vector<std::string_view> split_lines(std::string_view text) {
    // Text that ends in LF gives no extra empty piece, as the loop stops once pos reaches the end:
    // "a\nb\n" and "a\nb" both give two lines. Blank lines in between stay as empty views.
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        std::string_view line = lf == std::string_view::npos ? text.substr(pos) : text.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Pieces of text between runs of white space.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i) tokens.push_back(text.substr(i, j - i));
        i = j;
    }
    return tokens;
}

}  // namespace

std::string munge_sdp(std::string_view sdp) {
    std::string out;
    out.reserve(sdp.size() + 16);
    bool in_video = false, inserted = false;
    for (std::string_view line : split_lines(sdp)) {
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // Both flags start afresh at each m= line, so a session-level c= line, before the first of
        // them, gets no bandwidth line. The prefix is matched without a blank after it, so
        // "m=videox" counts as video here.
        if (starts_with(line, "m=")) {
            in_video = starts_with(line, "m=video");
            inserted = false;
        }
        out.append(line);
        out.append("\r\n");
        if (in_video && !inserted && starts_with(line, "c=")) {
            out.append("b=AS:4000\r\n");
            inserted = true;
        }
    }
    return out;
}

std::optional<std::string> description_over_bounds(std::string_view sdp) {
    if (sdp.size() > kMaxDescriptionBytes)
        return fmt::format("{} bytes, more than {}", sdp.size(), kMaxDescriptionBytes);
    size_t lines = 0, sections = 0;
    // Counts the lines split_lines would give, blank ones included, without building its vector.
    // For "a\nb", pos goes 0, 2, 3 and lines ends at 2, so a last piece without LF counts.
    for (size_t pos = 0; pos < sdp.size(); ++lines) {
        if (starts_with(sdp.substr(pos), "m=")) ++sections;
        const size_t lf = sdp.find('\n', pos);
        pos = lf == std::string_view::npos ? sdp.size() : lf + 1;
    }
    if (sections > kMaxMediaSections) return fmt::format("{} media sections, more than {}", sections, kMaxMediaSections);
    if (lines > kMaxDescriptionLines) return fmt::format("{} lines, more than {}", lines, kMaxDescriptionLines);
    return std::nullopt;
}

std::vector<std::string> media_lines(std::string_view sdp) {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(sdp)) {
        if ((line.size() >= 2 && starts_with(line, "m=")) || line == "a=sendrecv" || line == "a=sendonly" ||
            line == "a=recvonly" || line == "a=inactive")
            out.emplace_back(line);
    }
    return out;
}

std::optional<std::string_view> ice_ufrag(std::string_view sdp) {
    for (std::string_view line : split_lines(sdp)) {
        if (line.size() >= 12 && starts_with(line, "a=ice-ufrag:")) {
            std::string_view value = line.substr(12);
            // The trimmed text is a local copy, while the result has to be a view into sdp; the
            // copy only serves to find the value's place and length there.
            std::string rest = base::env::trim_unicode_space(value);
            // A blank value gives an empty view, which a caller can tell from nullopt, the sign
            // that no such line exists.
            if (rest.empty()) return value.substr(value.size());
            // Leading blanks cannot hold the value's first character, so the first hit is it.
            return value.substr(value.find(rest), rest.size());
        }
    }
    return std::nullopt;
}

CandidateInit ice_candidate_from_json(const nlohmann::json& v) {
    CandidateInit c;
    if (!v.is_object()) return c;
    // Each field is read on its own: one that is missing or of the wrong type keeps its default
    // and does not stop the others.
    if (auto it = v.find("candidate"); it != v.end() && it->is_string()) c.candidate = it->get<std::string>();
    if (auto it = v.find("sdpMid"); it != v.end() && it->is_string()) c.sdp_mid = it->get<std::string>();
    if (auto it = v.find("sdpMLineIndex"); it != v.end() && it->is_number_integer()) {
        // Negative numbers leave the index unset; of others the low 16 bits are kept, so 65537
        // becomes 1. Floats such as 1.0 were already refused by is_number_integer.
        if (it->is_number_unsigned() || it->get<int64_t>() >= 0)
            c.sdp_mline_index = static_cast<uint16_t>(it->get<uint64_t>() & 0xFFFF);
    }
    if (auto it = v.find("usernameFragment"); it != v.end() && it->is_string())
        c.username_fragment = it->get<std::string>();
    return c;
}

nlohmann::json candidate_to_json(const std::string& candidate, std::optional<std::string> mid,
                                 std::optional<uint16_t> mline_index) {
    nlohmann::json j = nlohmann::json::object();
    j["candidate"] = candidate;
    j["sdpMid"] = mid ? nlohmann::json(*mid) : nlohmann::json(nullptr);
    j["sdpMLineIndex"] = mline_index ? nlohmann::json(*mline_index) : nlohmann::json(nullptr);
    j["usernameFragment"] = nullptr;
    return j;
}

std::optional<unsigned> mline_index_for(const CandidateInit& c, std::string_view remote_sdp) {
    // A given index is returned as it is, without a check against remote_sdp or the mid.
    if (c.sdp_mline_index) return *c.sdp_mline_index;
    if (!c.sdp_mid) return std::nullopt;
    // Starts at -1 so that the first m= line makes it 0, and an a=mid line before any section is
    // passed over. A mid found in the second section gives 1.
    int index = -1;
    for (std::string_view line : split_lines(remote_sdp)) {
        if (starts_with(line, "m=")) ++index;
        else if (index >= 0 && starts_with(line, "a=mid:") && line.substr(6) == *c.sdp_mid)
            return static_cast<unsigned>(index);
    }
    return std::nullopt;
}

CandidateType candidate_type(std::string_view candidate) {
    const auto tokens = split_words(candidate);
    for (size_t k = 0; k < tokens.size(); ++k) {
        // The first "typ" word decides. If the word after it is missing or none of the three
        // below, the answer is host, as for text without "typ".
        if (tokens[k] != "typ") continue;
        if (k + 1 >= tokens.size()) return CandidateType::host;
        if (tokens[k + 1] == "srflx") return CandidateType::srflx;
        if (tokens[k + 1] == "prflx") return CandidateType::prflx;
        if (tokens[k + 1] == "relay") return CandidateType::relay;
        return CandidateType::host;
    }
    return CandidateType::host;
}

std::vector<RtcpFeedback> h264_rtcp_feedback() {
    return {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
}

namespace {

// "a=<attribute>:<pt> <rest>" split into the payload type and the rest.
std::optional<std::pair<std::string_view, std::string_view>> payload_attribute(std::string_view line,
                                                                               std::string_view attribute) {
    if (!starts_with(line, attribute)) return std::nullopt;
    std::string_view rest = line.substr(attribute.size());
    size_t space = rest.find(' ');
    // Only the first blank splits: "a=rtcp-fb:102 nack pli" gives "102" and "nack pli". An empty
    // payload type or a line without a blank is refused.
    if (space == 0 || space == std::string_view::npos) return std::nullopt;
    return std::pair{rest.substr(0, space), rest.substr(space + 1)};
}

// Encoding names compare without case.
bool is_h264_rtpmap(std::string_view encoding) {
    return encoding.size() == 10 && std::tolower(static_cast<unsigned char>(encoding[0])) == 'h' &&
           encoding.substr(1) == "264/90000";
}

// Constrained baseline: profile_idc 66 with constraint_set1_flag, at any level.
bool is_constrained_baseline(std::string_view profile_level_id) {
    unsigned value = 0;
    const char* end = profile_level_id.data() + profile_level_id.size();
    auto [stop, ec] = std::from_chars(profile_level_id.data(), end, value, 16);
    if (profile_level_id.size() != 6 || ec != std::errc{} || stop != end) return false;
    // 42e01f passes: its top byte is 0x42 and its middle byte 0xe0 has bit 0x40 set. 42001f fails
    // on that bit, 4d001f on the top byte.
    return (value >> 16) == 0x42 && ((value >> 8) & 0x40) != 0;
}

std::optional<int> payload_type_number(std::string_view pt) {
    int value = 0;
    auto [stop, ec] = std::from_chars(pt.data(), pt.data() + pt.size(), value);
    // Trailing characters leave stop short of the end and are refused. 127 is the highest value of
    // RTP's seven-bit payload type field.
    if (ec != std::errc{} || stop != pt.data() + pt.size() || value < 0 || value > 127) return std::nullopt;
    return value;
}

// The value of one key of an fmtp parameter list ("a=1;b=2").
std::optional<std::string_view> fmtp_value(std::string_view params, std::string_view key) {
    while (!params.empty()) {
        size_t semi = params.find(';');
        std::string_view item = params.substr(0, semi);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        // The "=" must follow the key directly, so a longer name that begins with the key does not
        // match.
        if (item.size() > key.size() && starts_with(item, key) && item[key.size()] == '=')
            return item.substr(key.size() + 1);
        if (semi == std::string_view::npos) break;
        params.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

}  // namespace

std::string declare_video_codec(std::string_view sdp) {
    const auto lines = split_lines(sdp);
    // H.264 payload types are collected from the whole description first, so the pass below also
    // recognises lines that stand before their rtpmap line.
    std::vector<std::string_view> h264;
    for (std::string_view line : lines)
        if (auto map = payload_attribute(line, "a=rtpmap:"); map && is_h264_rtpmap(map->second))
            h264.push_back(map->first);
    std::string out;
    out.reserve(sdp.size() + 64);
    std::vector<std::string_view> fb_written;
    for (std::string_view line : lines) {
        // Clearing here lets a payload type that appears in several sections get its feedback list
        // in each.
        if (starts_with(line, "m=")) fb_written.clear();
        if (auto fb = payload_attribute(line, "a=rtcp-fb:"); fb && std::ranges::count(h264, fb->first)) {
            if (fb->second == "goog-remb" || fb->second == "ccm fir" || fb->second == "nack" ||
                fb->second == "nack pli") {
                // The full list goes in at the first of the four kinds met for a payload type;
                // later ones are dropped by the continue. A payload type with none of the four
                // gets no list, and other kinds, such as transport-cc, are copied where they
                // stand.
                if (!std::ranges::count(fb_written, fb->first)) {
                    for (const auto& f : h264_rtcp_feedback()) {
                        out += fmt::format("a=rtcp-fb:{} {}", fb->first, f.type);
                        if (!f.parameter.empty()) out += fmt::format(" {}", f.parameter);
                        out += "\r\n";
                    }
                    fb_written.push_back(fb->first);
                }
                continue;
            }
        }
        // The old parameters are discarded whatever they were. A payload type without an fmtp line
        // is not given one.
        if (auto fmtp = payload_attribute(line, "a=fmtp:"); fmtp && std::ranges::count(h264, fmtp->first)) {
            out += fmt::format("a=fmtp:{} {}\r\n", fmtp->first, kH264Fmtp);
            continue;
        }
        if (line.empty()) continue;
        out.append(line);
        out.append("\r\n");
    }
    return out;
}

std::optional<int> offered_h264_payload_type(std::string_view sdp) {
    // The loop only gathers; the choice waits until the section has been read, because preference
    // comes from the m= line and not from the order of the attribute lines.
    std::vector<std::string_view> order;
    std::vector<std::string_view> h264;
    std::vector<std::pair<std::string_view, std::string_view>> fmtps;
    bool in_video = false;
    for (std::string_view line : split_lines(sdp)) {
        if (starts_with(line, "m=")) {
            if (in_video) break;  // the first video section only
            in_video = starts_with(line, "m=video ");
            // m=video <port> <proto> <payload types in order of preference>
            if (auto words = split_words(line); in_video && words.size() > 3) order.assign(words.begin() + 3, words.end());
            continue;
        }
        if (!in_video) continue;
        if (auto map = payload_attribute(line, "a=rtpmap:"); map && is_h264_rtpmap(map->second))
            h264.push_back(map->first);
        else if (auto fmtp = payload_attribute(line, "a=fmtp:")) fmtps.push_back(*fmtp);
    }
    // With 96 as VP8, 102 with profile 42001f and 108 with 42e01f in mode 1, 96 is not in h264,
    // 102 fails the profile check and 108 is returned.
    for (std::string_view pt : order) {
        if (!std::ranges::count(h264, pt)) continue;
        for (const auto& [fpt, params] : fmtps) {
            auto profile = fmtp_value(params, "profile-level-id");
            // A line without packetization-mode fails, as nullopt does not equal "1". The first
            // payload type to pass is final: if its number is above 127 the result is nothing, and
            // later entries are not tried.
            if (fpt == pt && fmtp_value(params, "packetization-mode") == "1" && profile &&
                is_constrained_baseline(*profile))
                return payload_type_number(pt);
        }
    }
    return std::nullopt;
}

}  // namespace mirun::rtc
