// The page's side of room items: placing and removing the own item, the queue of data URLs to
// decode, and the decoded frames coming back.
#include "app/commands/commands.hpp"
#include "app/commands/layer.hpp"
#include "app/config/config.hpp"
#include "app/layout/placement.hpp"
#include "app/pictures/picture_checks.hpp"
#include "app/room_items/room_items.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "signal/client.hpp"

namespace mirun::app::commands {

namespace {

constexpr std::string_view kTarget = "mirun_app::room_items";

// The own id outlives the room it was set in; only a running session counts as being in a room,
// so an item is never placed into the gap between two rooms.
std::optional<std::string> room_user_id(SharedState& st) {
    if (!st.session.session_active.load()) return std::nullopt;
    // Copies the id, so the cell's lock is already released when the text is checked and returned.
    std::string me = *st.session.my_user_id.lock();
    if (me.empty()) return std::nullopt;
    return me;
}

}  // namespace

// Setting and clearing change the local state first and then tell the room, if there is a client.
// Pictures go round through the page: it takes the queued data URLs, decodes them, and returns the
// result frame by frame through put_room_item_frame.
void register_room_item_commands(Commands& t) {
    t.add("set_my_room_item", {"slot", "dataUrl"},
          [](AppState& app, uint32_t slot, std::string url) -> std::expected<void, std::string> {
              auto& st = *app.shared;
              // The cheap checks come first and the data URL is examined last. Each refusal
              // answers with a short code, and nothing has been changed or sent by then.
              if (!config::room_items_enabled()) return std::unexpected(std::string("disabled"));
              // Only slot 0 can be filled, while clear_my_room_item accepts every slot below
              // kSlots.
              if (slot != 0) return std::unexpected(std::string("slot"));
              const auto me = room_user_id(st);
              if (!me) return std::unexpected(std::string("not-in-room"));
              if (!room_items::validate_item_data_url(url)) return std::unexpected(std::string("invalid"));
              const std::string name = room_items::room_item_name(*me, 0);
              std::optional<NormRect> current;
              {
                  // The rect is copied out in a scope of its own, so the layer lock is released
                  // before the layout lock is taken and the two are never held together here.
                  auto layers = st.layers.lock();
                  if (auto i = find_layer_index(*layers, name)) current = (*layers)[*i].rect;
              }
              // Replacing a picture keeps its place: the rect of the existing layer is recorded
              // under the item's name before the new picture is accepted. A first item has no
              // layer yet and skips this.
              if (current) st.layout.layout_host.lock()->rects[name] = *current;
              room_items::accept_room_item(st, name, url, std::nullopt);
              // The client is copied out so no other lock is taken while the client's is held.
              std::shared_ptr<signal::SignalClient> client = *st.session.signal.lock();
              // The result is dropped on purpose: the item stays set locally even if there is no
              // client or the message cannot be sent.
              if (client) (void)client->send_json(room_items::build_room_item_message(st, 0, url, name));
              base::log::info(kTarget, "roomitem: set mine name={} bytes={}", name, url.size());
              return {};
          });
    t.add("clear_my_room_item", {"slot"}, [](AppState& app, uint32_t slot) -> std::expected<void, std::string> {
        auto& st = *app.shared;
        // Clearing asks neither for the feature switch nor for a running session, only for a valid
        // slot and a known own id, so an item can still be removed after the session has ended.
        if (slot >= room_items::kSlots) return std::unexpected(std::string("slot"));
        const std::string me = *st.session.my_user_id.lock();
        if (me.empty()) return std::unexpected(std::string("not-in-room"));
        room_items::remove_room_item(st, room_items::room_item_name(me, slot));
        std::shared_ptr<signal::SignalClient> client = *st.session.signal.lock();
        if (client) (void)client->send_json(Json{{"type", "roomitem"}, {"slot", slot}, {"clear", true}});
        return {};
    });
    t.add("take_pending_room_items", [](AppState& app) {
        std::deque<std::pair<std::string, std::string>> queued;
        // Swapping with an empty queue holds the lock only for a moment and hands out each entry
        // once; a second call right after it returns an empty array. The page gets name and URL
        // pairs in queue order.
        std::swap(queued, *app.shared->room_items.pending_room_items.lock());
        Json out = Json::array();
        for (auto& [name, url] : queued) out.push_back(Json::array({std::move(name), std::move(url)}));
        return out;
    });
    t.add("put_room_item_frame", {"name", "index", "total", "durMs", "rgbaB64", "width", "height"},
          [](AppState& app, std::string name, uint32_t index, uint32_t total, uint32_t dur, std::string b64,
             uint32_t width, uint32_t height) -> std::expected<void, std::string> {
              auto& st = *app.shared;
              auto px = pictures::decode_base64(b64);
              if (!px) return std::unexpected("roomitem: デコードに失敗: " + px.error());
              // The decoded bytes are moved in, so px must not be used afterwards. The callback
              // receives a layer name and passes it to on_layer_added.
              auto done = room_items::put_room_item_frame_impl(
                  st, name, index, total, dur, std::move(*px), width, height,
                  [&st](const std::string& layer) { on_layer_added(st, layer); });
              if (!done) return std::unexpected(done.error());
              return {};
          });
}

}  // namespace mirun::app::commands
