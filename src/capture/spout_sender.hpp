#pragma once
// The sending side of the texture-sharing convention: a sender's description block, its slot in
// "SpoutSenderNames" and the active-sender name, plus the CPU-path sender that owns its picture.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/spout.hpp"
#include "platform/shared_memory/shared_memory.hpp"

namespace mirun::capture {

std::expected<platform::shm::SharedMemoryBlock, std::string> create_shared_memory(std::string_view name, size_t size);

// Keeps the sender listed while it lives; dropping it unregisters the name (unless another
// sender has registered the same name since) and closes both blocks.
class SpoutRegistration {
public:
    SpoutRegistration(SpoutRegistration&& o) noexcept;
    SpoutRegistration& operator=(SpoutRegistration&&) noexcept;
    ~SpoutRegistration();
    const std::string& name() const { return name_; }
    uint32_t share_handle() const { return share_handle_; }

private:
    friend std::expected<SpoutRegistration, std::string> register_sender(std::string_view, uint32_t, uint32_t,
                                                                          uint32_t, uint32_t);
    SpoutRegistration(std::string name, platform::shm::SharedMemoryBlock info, platform::shm::SharedMemoryBlock list,
                      uint32_t handle)
        : name_(std::move(name)), info_(std::move(info)), list_(std::move(list)), share_handle_(handle) {}
    void unregister_sender();
    std::string name_;
    std::optional<platform::shm::SharedMemoryBlock> info_;
    std::optional<platform::shm::SharedMemoryBlock> list_;
    uint32_t share_handle_ = 0;
};

std::expected<SpoutRegistration, std::string> register_sender(std::string_view name, uint32_t share_handle,
                                                              uint32_t width, uint32_t height, uint32_t format);

// The CPU path's sender: a registration and the picture it announces (B8G8R8A8).
struct SpoutSender {
    SpoutTexture texture;
    SpoutRegistration registration;
    uint32_t width = 0;
    uint32_t height = 0;
};

std::expected<SpoutSender, std::string> create_spout_sender(std::string_view name, uint32_t width, uint32_t height);
// The canvas rows (width x 4 bytes each, B, G, R, A); "frame size mismatch: {} != {}" otherwise.
std::expected<void, std::string> upload_spout_frame(SpoutSender& sender, std::span<const uint8_t> pixels);
// The same picture made by `draw` in the sender's own memory, with no copy (SpoutTexture::draw).
template <class F>
std::expected<void, std::string> draw_spout_frame(SpoutSender& sender, size_t bytes, F&& draw) {
    return sender.texture.draw(bytes, std::forward<F>(draw));
}

}  // namespace mirun::capture
