// Still pictures the page decodes and hands back: the own character badge and its file, the badge
// and image-avatar queues fed by peers, decoration image layers, the own image avatar and its
// kept copy, and the layout guide.
#include <fmt/format.h>

#include <algorithm>

#include "app/commands/commands.hpp"
#include "app/commands/layer.hpp"
#include "app/compose/image_layers.hpp"
#include "app/config/config.hpp"
#include "app/diag/session_log.hpp"
#include "app/layers/canvas.hpp"
#include "app/layout/announce.hpp"
#include "app/layout/placement.hpp"
#include "app/net/media/publish.hpp"
#include "app/pictures/picture_checks.hpp"
#include "app/state/state.hpp"
#include "app/store/badge_files.hpp"
#include "base/log.hpp"

namespace mirun::app::commands {

namespace {

// Moves pictures between the page, the shared state, the disk and the room. A take_pending command
// empties a queue of data URLs; the page's decoded RGBA comes in through a set command, where
// take_pixels checks it before anything is stored. Decoding is done before the state is locked, so
// a large picture doesn't hold up other threads. The own badge and avatar copy are kept as data
// URLs, and a failed save is reported only after the room has been told.
constexpr std::string_view kImageTarget = "mirun_app::commands::image";
// Counts the characters of the whole data URL, prefix included, not the bytes of the decoded
// picture.
constexpr size_t kBadgeImageMax = 200000;
constexpr size_t kAvatarImageMax = 4000000;
// For badges only: layers may go up to kMaxPixelSide and the guide up to the canvas.
constexpr uint32_t kBadgeSideMax = 512;

// The refusals of one kind of picture, so that take_pixels can serve several. The members are
// views, so the texts must outlive them; here they are literals.
struct PixelTexts {
    std::string_view size;  // takes width and height
    std::string_view decode;  // followed by the decoder's text
    std::string_view length;
};
constexpr PixelTexts kBadgeTexts{"バッジ画像サイズが不正です（{}x{}）", "バッジ画像のデコードに失敗: ",
                                 "バッジ画像のサイズが width×height×4 と一致しません"};
constexpr PixelTexts kPeerImageTexts{"画像アバターのサイズが不正です（{}x{}）", "画像アバターのデコードに失敗: ",
                                     "画像アバターのサイズが width×height×4 と一致しません"};
constexpr PixelTexts kImageTexts{"画像サイズが不正です（{}x{}）", "画像データのデコードに失敗: ",
                                 "画像データのサイズが width×height×4 と一致しません"};

// The size, the Base64 and the decoded length are all checked before the buffer is allocated, so
// a mismatched or oversized payload costs nothing but the scan.
std::expected<std::vector<uint8_t>, std::string> take_pixels(std::string_view b64, uint32_t width, uint32_t height,
                                                             uint32_t max_side, const PixelTexts& texts) {
    // A zero side gets its own refusal, because 0 x 1 needs 0 bytes and an empty payload would
    // match. The text is chosen at run time, hence fmt::runtime, and may hold no more than the two
    // placeholders filled here.
    if (width == 0 || height == 0 || width > max_side || height > max_side)
        return std::unexpected(fmt::format(fmt::runtime(texts.size), width, height));
    // Comes before the length, which is worked out from the Base64 text and means nothing when
    // that is malformed. For 2 x 2, 24 characters with two padding signs give 18 - 2 = 16 bytes,
    // which fits.
    if (auto ok = pictures::check_base64(b64); !ok) return std::unexpected(std::string(texts.decode) + ok.error());
    if (!pictures::check_pixel_buffer(width, height, pictures::base64_decoded_size(b64), max_side))
        return std::unexpected(std::string(texts.length));
    auto px = pictures::decode_base64(b64);
    if (!px) return std::unexpected(std::string(texts.decode) + px.error());
    return std::move(*px);
}

// A badge without a picture has img as null rather than no img at all, so the set of keys stays
// the same.
Json badge_json(const LocalBadge& b) {
    return Json{{"show", b.show}, {"size", b.size},     {"off_x", b.off_x},
                {"off_y", b.off_y}, {"border", b.border}, {"img", b.img ? Json(*b.img) : Json(nullptr)}};
}

// Checks, changes the state, saves, then tells the room. The clamped copy is taken under the lock
// and used after it, so the file and the room get the same values and the lock is not held during
// the write.
std::expected<void, std::string> set_char_badge(SharedState& st, bool show, double size, double off_x, double off_y,
                                                double border, const std::optional<std::string>& img) {
    // The picture goes to every peer, who accept only raster data URLs; refuse the rest here.
    if (img && (img->size() <= 10 || !pictures::check_image_data_url(*img, kBadgeImageMax)))
        return std::unexpected(std::string("バッジ画像が不正です（dataURL 形式・200KB 以下）"));
    LocalBadge saved;
    {
        auto b = st.session.local_badge.lock();
        b->show = show;
        // Values out of range are moved to the nearest limit, not refused: size 100 becomes 80 and
        // 1 becomes 5.
        b->size = std::clamp(size, 5.0, 80.0);
        b->off_x = std::clamp(off_x, -60.0, 60.0);
        b->off_y = std::clamp(off_y, -60.0, 60.0);
        b->border = std::clamp(border, 0.0, 20.0);
        // No picture means that the stored one stays, not that it is removed.
        if (img) b->img = *img;
        saved = *b;
    }
    // A badge that could not be saved still goes to the room; the answer says why it was not kept.
    auto stored = save_local_badge(saved);
    // A copy, so the lock ends with this statement. The id is empty before a room is joined, and
    // then no own entry is kept among the peers' badges.
    const std::string me = *st.session.my_user_id.lock();
    if (!me.empty()) layout::keep_own_badge(st, me, saved, img.has_value());
    layout::send_char_badge(st, img.has_value());
    return stored;
}

}  // namespace

// Asks for the canvas size on each call instead of holding a constant, as the canvas can differ
// from run to run.
std::size_t canvas_pixel_call_bytes() {
    const CanvasSize canvas = canvas_size();
    return pictures::pixel_call_bytes(canvas.width, canvas.height);
}

void register_picture_commands(Commands& t) {
    t.add("get_char_badge", [](AppState& app) { return badge_json(app.shared->session.local_badge.snapshot()); });
    t.add("set_char_badge", {"show", "size", "offX", "offY", "border", "img"},
          [](AppState& app, bool show, double size, double off_x, double off_y, double border,
             std::optional<std::string> img) { return set_char_badge(*app.shared, show, size, off_x, off_y, border, img); });
    t.add("take_pending_badge_imgs", [](AppState& app) {
        auto& st = *app.shared;
        std::deque<PendingImage> queued;
        // The swap takes all waiting pictures at once and holds the lock only for a moment;
        // pictures that arrive later wait for the next call.
        std::swap(queued, *st.session.pending_badge_images.lock());
        Json out = Json::array();
        if (queued.empty()) return out;
        auto badges = st.session.peer_badges.lock();
        for (auto& p : queued) {
            // The entry may be gone by now; the picture is still handed out, with border 0. The
            // lookup comes before the push below, which moves peer_id away.
            auto it = badges->find(p.peer_id);
            const double border = it == badges->end() ? 0.0 : it->second.border;
            out.push_back(Json::array({std::move(p.peer_id), std::move(p.data_url), border}));
        }
        return out;
    });
    t.add("set_char_badge_pixels", {"userId", "rgbaB64", "width", "height"},
          [](AppState& app, std::string user_id, std::string b64, uint32_t width,
             uint32_t height) -> std::expected<void, std::string> {
              auto px = take_pixels(b64, width, height, kBadgeSideMax, kBadgeTexts);
              if (!px) return std::unexpected(px.error());
              pictures::rgba_to_premultiplied_bgra(*px);
              // Const from here on, so the conversion has to come first. A new picture replaces
              // the pointer, and whoever still holds the old pixels can go on reading them.
              auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*px));
              auto badges = app.shared->session.peer_badges.lock();
              // The entry can vanish while the page decodes. Using find instead of [] keeps it
              // from coming back as an empty badge, and the late pixels are dropped without an
              // error.
              if (auto it = badges->find(user_id); it != badges->end())
                  it->second.image = BadgePixels{std::move(shared), width, height};
              return {};
          });
    t.add("take_pending_peer_imgs", [](AppState& app) {
        std::deque<PendingImage> queued;
        std::swap(queued, *app.shared->session.pending_peer_images.lock());
        std::vector<std::pair<std::string, std::string>> out;
        out.reserve(queued.size());
        for (auto& image : queued) out.emplace_back(std::move(image.peer_id), std::move(image.data_url));
        return out;
    });
    t.add("set_peer_image_pixels", {"userId", "rgbaB64", "width", "height"},
          [](AppState& app, std::string user_id, std::string b64, uint32_t width,
             uint32_t height) -> std::expected<void, std::string> {
              auto& st = *app.shared;
              auto px = take_pixels(b64, width, height, pictures::kMaxPixelSide, kPeerImageTexts);
              if (!px) return std::unexpected(px.error());
              // Asked after the pixel checks: malformed pixels are an error for anyone, while good
              // ones from a peer not announced as an image source are dropped quietly.
              if (!st.session.image_source_peers.lock()->contains(user_id)) return {};
              // True for a new layer, false when an existing one got new pixels; only a new one
              // goes through on_layer_added.
              const bool added = set_peer_image_layer(st, user_id, std::move(*px), width, height);
              if (added) on_layer_added(st, peer_layer_name(user_id));
              base::log::info("mirun_app::commands", "image-source: 画像アバターを表示 user_id={} width={} height={} added={}",
                              user_id, width, height, added);
              // The timeline gets the first 8 characters of the id; substr takes a shorter id
              // whole.
              push_timeline(*st.diag.session_log.lock(),
                            fmt::format("画像アバター表示 {}x{} {}", width, height, user_id.substr(0, 8)));
              return {};
          });
    t.add("add_image_layer", {"rgbaB64", "width", "height"},
          [](AppState& app, std::string b64, uint32_t width, uint32_t height) -> std::expected<std::string, std::string> {
              auto px = take_pixels(b64, width, height, pictures::kMaxPixelSide, kImageTexts);
              if (!px) return std::unexpected(px.error());
              // Adds a layer on each call, unlike the avatar commands, and answers with its name.
              return push_image_layer(*app.shared, std::move(*px), width, height);
          });
    t.add("set_image_source", {"rgbaB64", "width", "height"},
          [](AppState& app, std::string b64, uint32_t width, uint32_t height) -> std::expected<void, std::string> {
              auto px = take_pixels(b64, width, height, pictures::kMaxPixelSide, kImageTexts);
              if (!px) return std::unexpected(px.error());
              auto& st = *app.shared;
              base::log::info(kImageTarget, "set_image_source（アバター画像を選択ソースに設定） width={} height={}", width,
                              height);
              // Read before the source is set, since setting it ends the off state. Only a change
              // from off to a picture restarts the pipeline; a change between sources does not.
              const bool was_off = net::capture_source_is_off(st);
              set_avatar_image_source(st, std::move(*px), width, height);
              if (was_off) {
                  base::log::info(kImageTarget, "アバター表示なし → 画像を選択 → 送信パイプラインを張り直す");
                  app.net_tx.send(net::RestartPipeline{});
              }
              layout::send_image_source(st, std::nullopt);
              return {};
          });
    t.add("save_avatar_image", {"dataUrl"}, [](AppState& app, std::string url) -> std::expected<void, std::string> {
        // The prefix itself has 11 characters, so whatever the length check refuses as too short
        // could not match it either.
        if (url.size() <= 10 || url.size() > kAvatarImageMax || !url.starts_with("data:image/"))
            return std::unexpected(std::string("アバター画像が不正です（dataURL 形式・4000KB 以下）"));
        // Kept and returned last, so that a failed write does not hold back the announcement.
        auto stored = store_avatar_image(url);
        // The page saves the copy after choosing the picture: peers get the new one.
        layout::send_image_source(*app.shared, std::nullopt);
        return stored;
    });
    t.add("load_avatar_image", [] { return load_avatar_image(); });
    t.add("set_layout_guide_pixels", {"rgbaB64", "width", "height"},
          [](AppState& app, std::string b64, uint32_t width, uint32_t height) -> std::expected<void, std::string> {
              // When the guide is switched off the pixels are dropped unchecked and the call
              // succeeds.
              if (!config::layout_guide_enabled()) return {};
              const CanvasSize canvas = canvas_size();
              // take_pixels only limits the sides and would let 1 x 1 through, but the guide must
              // have the canvas's exact width and height.
              if (width != canvas.width || height != canvas.height)
                  return std::unexpected(fmt::format("ガイドサイズが不正です（{}x{} ≠ キャンバス {}x{}）", width, height,
                                                     canvas.width, canvas.height));
              static constexpr PixelTexts kGuideTexts{"ガイドサイズが不正です（{}x{}）", "ガイド画像のデコードに失敗: ",
                                                      "ガイド画像のサイズが width×height×4 と一致しません"};
              // The guide covers the canvas, whatever size of canvas this run has.
              auto px = take_pixels(b64, width, height, std::max(canvas.width, canvas.height), kGuideTexts);
              if (!px) return std::unexpected(px.error());
              pictures::rgba_to_premultiplied_bgra(*px);
              *app.shared->compose.layout_guide.lock() =
                  LayoutGuideImage{std::make_shared<const std::vector<uint8_t>>(std::move(*px)), width, height};
              return {};
          });

    // Pictures up to the largest side, and canvas-sized guides, exceed an ordinary call.
    for (const char* name : {"set_peer_image_pixels", "add_image_layer", "set_image_source"})
        t.set_body_limit(name, [] { return pictures::pixel_call_bytes(pictures::kMaxPixelSide, pictures::kMaxPixelSide); });
    t.set_body_limit("set_layout_guide_pixels", canvas_pixel_call_bytes);
}

}  // namespace mirun::app::commands
