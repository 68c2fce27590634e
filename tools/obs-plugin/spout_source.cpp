// An OBS video source that shows one sender of our shared-memory convention ("Mirun Out" unless the
// user picks another). The pictures are read with the program's own receiver code.
#include <obs-module.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "capture/spout.hpp"

OBS_DECLARE_MODULE()

namespace {

namespace cap = mirun::capture;

// OBS saves this id in scene collections, so changing it would orphan sources already placed.
constexpr const char* kSourceId = "mirun_spout_capture";
constexpr const char* kSenderKey = "sender";
constexpr const char* kDefaultSender = "Mirun Out";

// One instance per source: create allocates it and destroy deletes it. A tick finds the sender,
// opens its picture and sets the size; the next render copies the picture into the texture and
// draws it.
struct SpoutCapture {
    std::mutex sender_lock;  // update() runs on the UI thread, tick and render on the graphics thread
    std::string sender;

    // Graphics thread only.
    std::optional<cap::SpoutTexture> picture;  // held while the sender keeps its share handle
    // Share handle that picture was opened from, 0 while there is none; a different one in the
    // sender's info makes the tick reopen.
    uint32_t handle = 0;
    bool fresh = false;  // a tick has passed since the last upload
    gs_texture_t* texture = nullptr;
    // What the texture was created with; a frame that differs in any of these gets a new texture.
    uint32_t tex_w = 0, tex_h = 0;
    gs_color_format tex_format = GS_UNKNOWN;

    // Stored by the tick and read through get_width and get_height, hence atomic; both become 0
    // when a tick finds no picture to open.
    std::atomic<uint32_t> width{0}, height{0};
};

void apply_settings(SpoutCapture* c, obs_data_t* settings) {
    std::lock_guard g(c->sender_lock);
    c->sender = obs_data_get_string(settings, kSenderKey);
}

void* create(obs_data_t* settings, obs_source_t*) {
    auto* c = new SpoutCapture;
    apply_settings(c, settings);
    return c;
}

void destroy(void* data) {
    auto* c = static_cast<SpoutCapture*>(data);
    // The texture is made at the first upload, so a source that was never drawn has none.
    // Destroying one needs the graphics context.
    if (c->texture) {
        obs_enter_graphics();
        gs_texture_destroy(c->texture);
        obs_leave_graphics();
    }
    delete c;
}

void video_tick(void* data, float) {
    auto* c = static_cast<SpoutCapture*>(data);
    std::string sender;
    {
        // Copied out so the lock is not held during the shared-memory lookup below, which would
        // make a settings change wait.
        std::lock_guard g(c->sender_lock);
        sender = c->sender;
    }
    auto info = sender.empty() ? std::nullopt : cap::read_sender_info(sender);
    if (info && (!c->picture || c->handle != info->share_handle)) {
        c->picture = cap::SpoutTexture::open(info->share_handle);
        c->handle = info->share_handle;
    }
    // The texture stays allocated here, but video_render stops at the missing picture, so the last
    // frame of a vanished sender is not drawn.
    if (!info || !c->picture) {
        c->picture.reset();
        c->handle = 0;
        c->width = c->height = 0;
        return;
    }
    c->width = c->picture->width();
    c->height = c->picture->height();
    c->fresh = true;
}

void upload(SpoutCapture* c) {
    auto read = c->picture->read();
    if (!read) {
        // The sender rewrote or shrank its picture: open it afresh on the next tick.
        c->picture.reset();
        c->handle = 0;
        return;
    }
    auto& frame = *read;
    if (frame.empty()) return;
    auto format = frame.format == mirun::base::kFormatRgba ? GS_RGBA : GS_BGRA;
    if (!c->texture || c->tex_w != frame.width || c->tex_h != frame.height || c->tex_format != format) {
        if (c->texture) gs_texture_destroy(c->texture);
        c->texture = gs_texture_create(frame.width, frame.height, format, 1, nullptr, GS_DYNAMIC);
        c->tex_w = frame.width;
        c->tex_h = frame.height;
        c->tex_format = format;
        if (!c->texture) return;
    }
    gs_texture_set_image(c->texture, frame.data.data(), static_cast<uint32_t>(frame.row_bytes()), false);
}

void video_render(void* data, gs_effect_t*) {
    auto* c = static_cast<SpoutCapture*>(data);
    if (!c->picture) return;
    // At most one upload per tick, however often the source is drawn in that frame.
    if (c->fresh) {
        c->fresh = false;
        upload(c);
    }
    if (!c->texture) return;
    // The canvas carries premultiplied colour.
    gs_blend_state_push();
    // Result = source + canvas * (1 - alpha). A premultiplied 64 at alpha 128 over 200 gives 64 +
    // 200 * 127 / 255, about 164; a source-alpha factor would multiply the 64 by alpha a second
    // time and darken it.
    gs_blend_function(GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
    obs_source_draw(c->texture, 0, 0, 0, 0, false);
    gs_blend_state_pop();
}

obs_properties_t* properties(void*) {
    obs_properties_t* props = obs_properties_create();
    // Editable, so a sender that is not running yet can be typed in by name.
    obs_property_t* list =
        obs_properties_add_list(props, kSenderKey, "Sender", OBS_COMBO_TYPE_EDITABLE, OBS_COMBO_FORMAT_STRING);
    for (const auto& name : cap::list_spout_senders()) obs_property_list_add_string(list, name.c_str(), name.c_str());
    return props;
}

obs_source_info source_info() {
    obs_source_info info{};
    info.id = kSourceId;
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_DO_NOT_DUPLICATE;
    info.icon_type = OBS_ICON_TYPE_GAME_CAPTURE;
    info.get_name = [](void*) { return "Spout2 Capture"; };
    info.create = create;
    info.destroy = destroy;
    info.update = [](void* data, obs_data_t* settings) { apply_settings(static_cast<SpoutCapture*>(data), settings); };
    info.get_defaults = [](obs_data_t* settings) { obs_data_set_default_string(settings, kSenderKey, kDefaultSender); };
    info.get_properties = properties;
    info.get_width = [](void* data) { return static_cast<SpoutCapture*>(data)->width.load(); };
    info.get_height = [](void* data) { return static_cast<SpoutCapture*>(data)->height.load(); };
    info.video_tick = video_tick;
    info.video_render = video_render;
    return info;
}

}  // namespace

MODULE_EXPORT const char* obs_module_name(void) { return "Mirun Spout2 source"; }
MODULE_EXPORT const char* obs_module_description(void) { return "Shows the senders of Mirun's shared-memory outputs"; }

bool obs_module_load(void) {
    static const obs_source_info info = source_info();
    obs_register_source(&info);
    return true;
}
