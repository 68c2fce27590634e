/*
 * Parses who is asking for relay access out of a request target, and builds the JSON list of relay
 * servers to hand out. Neither step keeps state, and the time and settings come in as arguments,
 * so the same input gives the same result. With a secret set, the user name must be finished
 * first, because the password is computed over it.
 */
#include "turn_credentials.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace mirun::room_service {

std::optional<TurnAsk> turn_ask_of(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    TurnAsk ask;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        // A bare "room" leaves its field empty, so the check after the loop rejects it; of a
        // repeated key the last value stays.
        if (eq == std::string_view::npos) continue;
        auto key = pair.substr(0, eq);
        std::string value(pair.substr(eq + 1));
        if (key == "room") ask.room = std::move(value);
        else if (key == "userId") ask.user_id = std::move(value);
        else if (key == "vid") ask.vid = std::move(value);
    }
    if (ask.room.empty() || ask.user_id.empty() || ask.vid.empty()) return std::nullopt;
    return ask;
}

std::string turn_rest_password(std::string_view secret, std::string_view username) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(username.data()),
         username.size(), mac, &mac_len);
    // Base64 makes 4 characters of each started group of 3 bytes: SHA-1's 20 bytes give 4 * (22 /
    // 3) = 28. The closing NUL that EVP_EncodeBlock adds lands on the string's own terminator.
    std::string out(4 * ((mac_len + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(mac_len));
    out.resize(static_cast<size_t>(n));
    return out;
}

nlohmann::json turn_servers(const TurnConfig& config, std::string_view user_id, int64_t now_s) {
    nlohmann::json servers = nlohmann::json::array();
    if (config.url.empty()) return servers;
    std::string username = config.username, credential = config.credential;
    if (!config.secret.empty()) {
        username = fmt::format("{}:{}", now_s + kTurnCredentialSeconds, user_id);
        credential = turn_rest_password(config.secret, username);
    }
    servers.push_back({{"urls", nlohmann::json::array({config.url})}, {"username", username}, {"credential", credential}});
    return servers;
}

}  // namespace mirun::room_service
