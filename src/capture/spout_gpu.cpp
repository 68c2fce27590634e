/*
 * Carries a compositor's finished GPU frames into a sender's shared picture by way of the CPU. The
 * registrar makes the picture first, because the sender's description has to name its handle, then
 * registers the sender and gives both to one link. For each published frame the link copies the
 * texture to a staging texture, maps it, packs the rows and writes them to the picture. A step
 * that fails drops that frame, and the next frame starts over.
 */
#include "capture/spout_gpu.hpp"

#include <cstring>

#include "base/log.hpp"
#include "capture/spout_sender.hpp"

namespace mirun::capture {
namespace {

namespace gpu = platform::gpu;

constexpr std::string_view kTarget = "mirun_capture::spout_sender";

class SpoutLink final : public render::SenderLink {
public:
    SpoutLink(SpoutTexture texture, SpoutRegistration registration)
        : texture_(std::move(texture)), registration_(std::move(registration)) {}

    void frame_published(gpu::Device& device, const gpu::Texture& share_tex) override {
        // The staging texture is kept between frames and made anew only when the picture's size
        // changes.
        if (!staging_ || staging_->width() != share_tex.width() || staging_->height() != share_tex.height()) {
            gpu::TextureDesc desc = share_tex.desc();
            desc.usage = gpu::Usage::staging;
            desc.bind = 0;
            desc.misc = 0;
            auto made = device.create_texture(desc);
            if (!made) return warn_once("CreateTexture2D(staging): " + made.error());
            staging_ = *made;
        }
        if (auto copied = device.copy_texture(*staging_, share_tex); !copied) return warn_once(copied.error());
        auto mapped = device.map_read(*staging_);
        if (!mapped) return warn_once("Map: " + mapped.error());
        // Mapped rows can be longer than their pixels, so each row is copied by itself: at width
        // 100 a row holds 400 bytes even where row_pitch is 512.
        size_t row = size_t{share_tex.width()} * 4;
        pixels_.resize(row * share_tex.height());
        const auto* src = static_cast<const uint8_t*>(mapped->data);
        for (uint32_t y = 0; y < share_tex.height(); ++y) std::memcpy(pixels_.data() + y * row, src + size_t{y} * mapped->row_pitch, row);
        device.unmap(*staging_);
        if (auto w = texture_.write(pixels_); !w) warn_once(w.error());
    }

private:
    void warn_once(const std::string& text) {
        if (!warned_) base::log::warn(kTarget, "spout send failed: {}", text);
        warned_ = true;
    }
    SpoutTexture texture_;
    // Declared after texture_ and so destroyed before it: the name is withdrawn while the picture
    // still exists.
    SpoutRegistration registration_;
    gpu::TexturePtr staging_;
    std::vector<uint8_t> pixels_;
    bool warned_ = false;
};

}  // namespace

render::SenderRegistrar spout_sender_registrar() {
    return [](std::string_view name, uint32_t, uint32_t width, uint32_t height,
              uint32_t format) -> std::expected<std::unique_ptr<render::SenderLink>, std::string> {
        auto texture = SpoutTexture::create(width, height, format);
        if (!texture) return std::unexpected(texture.error());
        auto reg = register_sender(name, texture->handle(), width, height, format);
        if (!reg) return std::unexpected(reg.error());
        return std::make_unique<SpoutLink>(std::move(*texture), std::move(*reg));
    };
}

}  // namespace mirun::capture
