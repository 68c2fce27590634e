#pragma once
// The receiving side of the texture-sharing convention: the sender list "SpoutSenderNames"
// (10 slots of 256 bytes), the 280-byte sender descriptions, the active-sender name, the
// "{name}_Count_Semaphore" frame counters, and the senders' pictures. A picture lives in a
// shared block named after the sender's share handle (the stand-in for the shared texture),
// guarded by a mutex in the block the way a keyed mutex guards the texture.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/video_frame.hpp"
#include "platform/shared_memory/shared_memory.hpp"

namespace mirun::capture {

inline constexpr std::string_view kSenderNamesBlock = "SpoutSenderNames";
inline constexpr std::string_view kActiveSenderBlock = "SpoutActiveSenderName";
inline constexpr size_t kSenderSlots = 10;
inline constexpr size_t kSenderSlotBytes = 256;
inline constexpr size_t kSenderNamesBytes = kSenderSlots * kSenderSlotBytes;
inline constexpr size_t kSenderInfoBytes = 280;
inline constexpr uint32_t kMaxSenderSide = 16384;
// The largest picture this program copies out of a sender: a layer never needs more than the
// largest canvas, and a 16384-square sender would cost a 1 GiB copy on every read.
inline constexpr uint32_t kMaxReceivedSenderSide = 4096;

// The largest picture a reader copies, per side. A reader of the program's own senders bounds them
// by what the program makes, which may be larger than any layer takes.
struct PictureBound {
    uint32_t width = 0;
    uint32_t height = 0;
};
inline constexpr PictureBound kLayerPictureBound{kMaxReceivedSenderSide, kMaxReceivedSenderSide};

struct SpoutSenderInfo {
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;
    uint32_t share_handle = 0;
};

std::optional<std::vector<uint8_t>> read_shared_memory_block(std::string_view name, size_t size);
// The description under `name`; nothing when absent or its size lies outside 1..16384.
std::optional<SpoutSenderInfo> read_sender_info(std::string_view name);
// Names in slot order (Latin-1 decoded), blank and repeated names left out.
std::vector<std::string> list_spout_senders();
// Bytes up to the first NUL, Latin-1 decoded; nothing when empty or blank.
std::optional<std::string> sender_name_from_bytes(std::span<const uint8_t> bytes);
// The sender's frame counter; the flag says whether it exists.
std::pair<bool, std::optional<platform::shm::NamedSemaphore>> open_spout_frame_semaphore(std::string_view name);

// The stand-in for a shared texture: pixels in a block named after the share handle.
class SpoutTexture {
public:
    // A new picture of that size under a fresh handle, all bytes zero.
    static std::expected<SpoutTexture, std::string> create(uint32_t width, uint32_t height, uint32_t format);
    // The live picture of a handle; nothing when no sender holds it.
    static std::optional<SpoutTexture> open(uint32_t share_handle);

    uint32_t handle() const { return handle_; }
    // Read from the live header (0 when it can no longer be read).
    uint32_t width() const;
    uint32_t height() const;
    uint32_t format() const;
    // How many writes the picture has had, odd while one is under way (0 when unreadable).
    uint32_t writes() const;
    // Copies the picture in, never waiting on another process, and safe against a block another
    // process truncated. Fails with "frame size mismatch: {} != {}".
    std::expected<void, std::string> write(std::span<const uint8_t> pixels);
    // Lets `draw` make the picture where readers take it (`bytes` of it, which must be the
    // picture's size), saving the copy of write. Fails as write does, and with "shared texture
    // truncated" where the block was cut short midway: write then mends it.
    template <class F>
    std::expected<void, std::string> draw(size_t bytes, F&& draw) {
        using Fn = std::remove_reference_t<F>;
        return draw_with(bytes, [](uint8_t* p, void* f) { (*static_cast<Fn*>(f))(p); },
                         const_cast<void*>(static_cast<const void*>(std::addressof(draw))));
    }
    // A copy of the current picture. The mutex is only tried, never waited for: the reader runs on
    // threads that must not stall on another process. Fails when the header no longer describes a
    // picture that fits the block (the sender changed it); the caller then opens the handle again.
    // Larger than `bound` is refused before anything is copied. `buffer` is the storage of an
    // earlier picture to copy into: a fresh block of megabytes costs its page faults and its
    // zeroing at every frame.
    // Pixels come through the descriptor, or out of the mapping, which is cheaper where the same
    // texture is read frame after frame (its pages stay mapped) and is as safe against truncation.
    // A picture larger than `fit` (when given) is reduced to fit within it (see PictureReduction);
    // out of the mapping it is sampled where it lies, so only what the reduced picture takes is
    // read, and `buffer` holds the reduced picture.
    enum class ReadThrough { descriptor, mapping };
    std::expected<base::VideoFrame, std::string> read(PictureBound bound = {kMaxSenderSide, kMaxSenderSide},
                                                      std::vector<uint8_t> buffer = {},
                                                      ReadThrough through = ReadThrough::descriptor,
                                                      PictureBound fit = {}) const;
    // Brings `frame`, an earlier read of this picture, up to date where it lies: only the rows
    // that differ are copied, out of the mapping, and frame.change says which. False, and the
    // frame untouched, when it is not of the picture's size and format or the picture would be
    // reduced to `fit`; then read it afresh. Fails as read does, the frame then holding parts of
    // two pictures and saying it follows none.
    std::expected<bool, std::string> refresh(base::VideoFrame& frame,
                                             PictureBound bound = {kMaxSenderSide, kMaxSenderSide},
                                             PictureBound fit = {}) const;

  private:
    SpoutTexture(platform::shm::SharedMemoryBlock block, uint32_t handle) : block_(std::move(block)), handle_(handle) {}
    uint32_t header_field(size_t offset) const;
    std::expected<void, std::string> draw_with(size_t bytes, void (*draw)(uint8_t*, void*), void* context);
    platform::shm::SharedMemoryBlock block_;
    uint32_t handle_ = 0;
};

std::string spout_texture_block_name(uint32_t share_handle);

// Whether the program takes that sender's pictures at all (at most kMaxReceivedSenderSide a side).
bool sender_fits_a_layer(const SpoutSenderInfo& info);

// A reader of one sender's pictures that keeps the picture's block mapped from one read to the
// next, since a block mapped afresh for every picture faults in each of its pages again.
class SpoutPictureReader {
public:
    // As grab_to_staging; a picture larger than `fit` (when given) comes reduced to fit within it,
    // sampled where it lies.
    std::expected<base::VideoFrame, std::string> grab(const SpoutSenderInfo& info, std::vector<uint8_t> buffer = {},
                                                      PictureBound bound = kLayerPictureBound, PictureBound fit = {});
    // As SpoutTexture::refresh, for a frame an earlier grab of this sender made.
    std::expected<bool, std::string> refresh(const SpoutSenderInfo& info, base::VideoFrame& frame,
                                             PictureBound bound = kLayerPictureBound, PictureBound fit = {});
    // Whether the picture the last grab read is still the sender's picture: the same handle, and
    // a sender that keeps count has written nothing since. A sender that keeps no count never is.
    bool unchanged(const SpoutSenderInfo& info) const;

private:
    std::optional<SpoutTexture> texture_;
    std::optional<uint32_t> read_writes_;  // the count before the last good grab, when kept
};

// A copy of the sender's current picture in memory ("OpenSharedResource: ..." when the picture
// is gone, a refusal when it is larger than `bound`), in the sender's own format; copied into
// `buffer` when given (see SpoutTexture::read).
std::expected<base::VideoFrame, std::string> grab_to_staging(const SpoutSenderInfo& info,
                                                             std::vector<uint8_t> buffer = {},
                                                             PictureBound bound = kLayerPictureBound);

// Latin-1 bytes to UTF-8 text, one code point per byte.
std::string latin1_to_utf8(std::span<const uint8_t> bytes);

}  // namespace mirun::capture
