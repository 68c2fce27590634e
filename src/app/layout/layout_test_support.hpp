#pragma once
// A participant's state for the layout tests: its own id, a signalling client whose sent messages
// the test reads back, and a few layers.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state/state.hpp"
#include "base/channel.hpp"
#include "signal/client.hpp"

namespace mirun::app::layout::testing {

// The kind the program gives a layer of that name when it creates it.
inline LayerKind kind_for(const std::string& name) {
    if (name.starts_with("peer:")) return LayerKind::peer;
    if (name.starts_with("item:")) return LayerKind::item;
    if (name.starts_with("image:")) return LayerKind::image;
    if (name == kGameScreenLayer) return LayerKind::game_screen;
    if (name == kAvatarImageLayer) return LayerKind::avatar_image;
    if (name == kSelectedSourceLayer) return LayerKind::selected_source;
    return LayerKind::spout_sender;
}
inline LayerState test_layer(const std::string& name, size_t n) { return default_layer(kind_for(name), name, n); }

class Participant {
public:
    explicit Participant(std::string me = "", bool connected = true) : st(SharedState::create()) {
        *st->session.my_user_id.lock() = std::move(me);
        if (connected) connect();
    }
    void connect() {
        auto [tx, rx] = base::make_channel<signal::Outgoing>();
        rx_.emplace(std::move(rx));
        *st->session.signal.lock() = std::make_shared<signal::SignalClient>(*st->session.my_user_id.lock(), std::move(tx));
    }
    void add_layer(const std::string& name, NormRect rect = {0.1f, 0.1f, 0.5f, 0.5f}) {
        auto layers = st->layers.lock();
        LayerState l = test_layer(name, layers->size());
        l.rect = rect;
        layers->push_back(std::move(l));
    }
    void set_own_layer(const std::string& name) { *st->capture.own_layer_name.lock() = name; }
    void set_host(const std::string& id) { st->layout.layout_host.lock()->host_id = id; }
    void set_mode(const std::string& mode) { st->layout.layout_host.lock()->mode = mode; }

    std::optional<LayerState> layer(const std::string& name) {
        auto layers = st->layers.lock();
        for (const auto& l : *layers)
            if (l.name == name) return l;
        return std::nullopt;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& l : *st->layers.lock()) out.push_back(l.name);
        return out;
    }
    // Every message sent since the last call, in order.
    std::vector<nlohmann::json> sent() {
        std::vector<nlohmann::json> out;
        if (!rx_) return out;
        while (auto m = rx_->try_recv())
            if (!m->close) out.push_back(nlohmann::json::parse(m->text));
        return out;
    }
    // What the service relays to the others: the message with "from".
    nlohmann::json relayed(nlohmann::json m) {
        m["from"] = *st->session.my_user_id.lock();
        return m;
    }

    std::shared_ptr<SharedState> st;

private:
    std::optional<base::Channel<signal::Outgoing>::Receiver> rx_;
};

}  // namespace mirun::app::layout::testing
