/*
 * Turns outgoing signalling messages into JSON text and puts them on the core's queue. Messages
 * for one peer pass through send_json_to, which adds the addressee; the name card and the speaking
 * flag go straight to send_json, where all text is queued. The closed flag and the queue sit in
 * one shared Core.
 */
#include "signal/client.hpp"
#include "signal/client_core.hpp"

namespace mirun::signal {

std::string to_outgoing_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

SignalClient::SignalClient(std::string user_id, OutgoingSender tx)
    : core_(std::make_shared<Core>()) {
    core_->user_id = std::move(user_id);
    core_->tx = std::move(tx);
}

const std::string& SignalClient::user_id() const { return core_->user_id; }

std::expected<void, SignalError> SignalClient::send_json(const Json& value) const {
    // The flag catches a close() from this side, the failed send a queue whose receiving end is
    // closed; callers get the same error for both.
    if (core_->closed.load() || !core_->tx.send(Outgoing{to_outgoing_text(value)}))
        return std::unexpected(SignalError::send_closed());
    return {};
}

std::expected<void, SignalError> SignalClient::send_json_to(std::string_view peer_id, Json object) const {
    if (object.is_null()) object = Json::object();
    if (object.is_object()) object["to"] = std::string(peer_id);
    // Anything else goes out as given: no caller builds such a value.
    return send_json(object);
}

std::expected<void, SignalError> SignalClient::send_sdp_offer(std::string_view peer_id, std::string sdp) const {
    return send_json_to(peer_id, Json{{"type", "offer"}, {"sdp", std::move(sdp)}});
}

std::expected<void, SignalError> SignalClient::send_sdp_answer(std::string_view peer_id, std::string sdp) const {
    return send_json_to(peer_id, Json{{"type", "answer"}, {"sdp", std::move(sdp)}});
}

std::expected<void, SignalError> SignalClient::send_ice_candidate(std::string_view peer_id, Json candidate) const {
    Json m = Json::object();
    m["type"] = "ice-candidate";
    m["candidate"] = std::move(candidate);
    return send_json_to(peer_id, std::move(m));
}

std::expected<void, SignalError> SignalClient::send_namecard(const Profile& profile,
                                                             std::optional<std::pair<uint32_t, uint32_t>> native_size,
                                                             bool alpha_pack) const {
    Json m = Json::object();
    m["type"] = "namecard";
    m["name"] = profile.name;
    m["title"] = profile.title;
    m["color"] = profile.color;
    m["sourceType"] = profile.source_type ? Json(*profile.source_type) : Json(nullptr);
    m["alphaPack"] = alpha_pack;
    // Both keys go out together or not at all.
    if (native_size) {
        m["nw"] = native_size->first;
        m["nh"] = native_size->second;
    }
    return send_json(m);
}

std::expected<void, SignalError> SignalClient::send_speaking(bool active) const {
    return send_json(Json{{"type", "speaking"}, {"active", active}});
}

void SignalClient::close() const {
    // The exchange lets just the first call queue the closing item, so repeated or concurrent
    // calls add no second one.
    if (!core_->closed.exchange(true)) core_->tx.send(Outgoing{{}, true});
}

}  // namespace mirun::signal
