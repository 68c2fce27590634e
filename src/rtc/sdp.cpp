#include "rtc/sdp.hpp"

#include <fmt/format.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/env.hpp"

namespace mirun::rtc {
namespace {

// Lines split at LF, one CR before the LF removed; a trailing piece without LF counts.
std::vector<std::string_view> split_lines(std::string_view text) {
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

}  // namespace

std::string munge_sdp(std::string_view sdp) {
    std::string out;
    out.reserve(sdp.size() + 16);
    bool in_video = false, inserted = false;
    for (std::string_view line : split_lines(sdp)) {
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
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
            std::string rest = base::env::trim_unicode_space(value);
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
    if (auto it = v.find("candidate"); it != v.end() && it->is_string()) c.candidate = it->get<std::string>();
    if (auto it = v.find("sdpMid"); it != v.end() && it->is_string()) c.sdp_mid = it->get<std::string>();
    if (auto it = v.find("sdpMLineIndex"); it != v.end() && it->is_number_integer()) {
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
    if (c.sdp_mline_index) return *c.sdp_mline_index;
    if (!c.sdp_mid) return std::nullopt;
    int index = -1;
    for (std::string_view line : split_lines(remote_sdp)) {
        if (starts_with(line, "m=")) ++index;
        else if (index >= 0 && starts_with(line, "a=mid:") && line.substr(6) == *c.sdp_mid)
            return static_cast<unsigned>(index);
    }
    return std::nullopt;
}

CandidateType candidate_type(std::string_view candidate) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < candidate.size()) {
        while (i < candidate.size() && std::isspace(static_cast<unsigned char>(candidate[i]))) ++i;
        size_t j = i;
        while (j < candidate.size() && !std::isspace(static_cast<unsigned char>(candidate[j]))) ++j;
        if (j > i) tokens.push_back(candidate.substr(i, j - i));
        i = j;
    }
    for (size_t k = 0; k < tokens.size(); ++k) {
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

std::string declare_video_codec(std::string_view sdp) {
    const std::string fb_prefix = fmt::format("a=rtcp-fb:{} ", kH264PayloadType);
    const std::string fmtp_prefix = fmt::format("a=fmtp:{} ", kH264PayloadType);
    std::string out;
    out.reserve(sdp.size() + 64);
    bool fb_written = false;
    for (std::string_view line : split_lines(sdp)) {
        if (starts_with(line, "m=")) fb_written = false;
        if (starts_with(line, fb_prefix)) {
            std::string_view fb = line.substr(fb_prefix.size());
            if (fb == "goog-remb" || fb == "ccm fir" || fb == "nack" || fb == "nack pli") {
                if (!fb_written) {
                    for (const auto& f : h264_rtcp_feedback()) {
                        out += fb_prefix;
                        out += f.type;
                        if (!f.parameter.empty()) out += fmt::format(" {}", f.parameter);
                        out += "\r\n";
                    }
                    fb_written = true;
                }
                continue;
            }
        }
        if (starts_with(line, fmtp_prefix)) {
            out += fmtp_prefix;
            out += kH264Fmtp;
            out += "\r\n";
            continue;
        }
        if (line.empty()) continue;
        out.append(line);
        out.append("\r\n");
    }
    return out;
}

}  // namespace mirun::rtc
