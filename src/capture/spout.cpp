#include "capture/spout.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "capture/sender_fit.hpp"

namespace mirun::capture {
namespace {

namespace shm = platform::shm;

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool blank(std::string_view s) {
    for (unsigned char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    return true;
}

// Texture block: magic, width, height, format, a write counter, then the mutex, then the rows.
constexpr uint32_t kTextureMagic = 0x5854'524d;  // "MRTX"
// Odd while a write is under way. Readers check it around their copy instead of taking the mutex,
// and the writer never takes it either: a process-shared mutex in a block another process can
// scribble on is not safe to lock (its lock lists hold pointers), any process could hold it, and
// neither side may wait on another process. The mutex stays initialised for readers of old.
constexpr size_t kWriteCountOffset = 16;
// A copy that a write overlapped is taken again, this many times at most, then kept as it is.
constexpr int kReadAttempts = 3;
constexpr size_t kMutexOffset = 64;
constexpr size_t kPixelOffset = kMutexOffset + shm::SharedMutex::kBytes;

}  // namespace

std::string latin1_to_utf8(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::optional<std::vector<uint8_t>> read_shared_memory_block(std::string_view name, size_t size) {
    return shm::read_block(name, size);
}

std::optional<SpoutSenderInfo> read_sender_info(std::string_view name) {
    auto bytes = read_shared_memory_block(name, kSenderInfoBytes);
    if (!bytes) return std::nullopt;
    SpoutSenderInfo info;
    info.name = std::string(name);
    info.share_handle = le32(bytes->data());
    info.width = le32(bytes->data() + 4);
    info.height = le32(bytes->data() + 8);
    info.format = le32(bytes->data() + 12);
    if (info.width < 1 || info.width > kMaxSenderSide || info.height < 1 || info.height > kMaxSenderSide)
        return std::nullopt;
    return info;
}

std::vector<std::string> list_spout_senders() {
    std::vector<std::string> names;
    auto bytes = read_shared_memory_block(kSenderNamesBlock, kSenderNamesBytes);
    if (!bytes) return names;
    for (size_t slot = 0; slot < kSenderSlots; ++slot) {
        std::span<const uint8_t> s(bytes->data() + slot * kSenderSlotBytes, kSenderSlotBytes);
        size_t len = 0;
        while (len < s.size() && s[len] != 0) ++len;
        if (len == 0) continue;
        std::string name = latin1_to_utf8(s.first(len));
        if (blank(name)) continue;
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(std::move(name));
    }
    return names;
}

std::optional<std::string> sender_name_from_bytes(std::span<const uint8_t> bytes) {
    size_t len = 0;
    while (len < bytes.size() && bytes[len] != 0) ++len;
    if (len == 0) return std::nullopt;
    std::string name = latin1_to_utf8(bytes.first(len));
    if (blank(name)) return std::nullopt;
    return name;
}

std::pair<bool, std::optional<shm::NamedSemaphore>> open_spout_frame_semaphore(std::string_view name) {
    auto sem = shm::NamedSemaphore::open(fmt::format("{}_Count_Semaphore", name));
    bool opened = sem.has_value();
    return {opened, std::move(sem)};
}

std::string spout_texture_block_name(uint32_t share_handle) { return fmt::format("SpoutTexture_{:08x}", share_handle); }

std::expected<SpoutTexture, std::string> SpoutTexture::create(uint32_t width, uint32_t height, uint32_t format) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    size_t bytes = kPixelOffset + size_t{width} * height * 4;
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint32_t handle = rng() | 1u;  // never 0: that reads as "no texture"
        auto name = spout_texture_block_name(handle);
        if (shm::read_block(name, 4)) continue;  // taken by a live sender
        auto block = shm::SharedMemoryBlock::create(name, bytes);
        if (!block) return std::unexpected(fmt::format("CreateTexture2D(shared): {}", block.error()));
        uint8_t* p = block->data();
        put32(p + 4, width);
        put32(p + 8, height);
        put32(p + 12, format);
        shm::SharedMutex::init(p + kMutexOffset);
        __atomic_store_n(reinterpret_cast<uint32_t*>(p), kTextureMagic, __ATOMIC_RELEASE);
        return SpoutTexture(std::move(*block), handle);
    }
    return std::unexpected("CreateTexture2D(shared): no free share handle");
}

std::optional<SpoutTexture> SpoutTexture::open(uint32_t share_handle) {
    auto block = shm::SharedMemoryBlock::open_existing(spout_texture_block_name(share_handle));
    if (!block || block->size() < kPixelOffset) return std::nullopt;
    const uint8_t* p = block->data();
    if (__atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE) != kTextureMagic) return std::nullopt;
    if (block->size() < kPixelOffset + size_t{le32(p + 4)} * le32(p + 8) * 4) return std::nullopt;
    return SpoutTexture(std::move(*block), share_handle);
}

// Another process owns the block and may rewrite or truncate it at any moment, so header fields
// are read through the descriptor rather than the mapping.
uint32_t SpoutTexture::header_field(size_t offset) const {
    uint8_t b[4];
    return block_.copy_out(offset, b) ? le32(b) : 0;
}
uint32_t SpoutTexture::width() const { return header_field(4); }
uint32_t SpoutTexture::height() const { return header_field(8); }
uint32_t SpoutTexture::format() const { return header_field(12); }
uint32_t SpoutTexture::writes() const { return header_field(kWriteCountOffset); }

namespace {
// A write between the odd and the even count, so a reader that saw it under way takes it again.
template <class Put>
std::expected<void, std::string> counted_write(const platform::shm::SharedMemoryBlock& block, Put&& put) {
    uint8_t count[4];
    if (!block.copy_out(kWriteCountOffset, count)) return std::unexpected("shared texture truncated");
    const uint32_t writes = le32(count);
    auto put_count = [&](uint32_t v) {
        put32(count, v);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        return block.copy_in(kWriteCountOffset, count);
    };
    if (!put_count(writes | 1)) return std::unexpected("shared texture write failed");
    if (auto put_ok = put(); !put_ok) return put_ok;
    if (!put_count((writes | 1) + 1)) return std::unexpected("shared texture write failed");
    return {};
}

struct PictureHead {
    uint32_t width = 0, height = 0, format = 0;
    size_t bytes = 0;  // of its rows
};
// The picture the live header describes, refused when larger than `bound` or than its block.
std::expected<PictureHead, std::string> picture_head(const platform::shm::SharedMemoryBlock& block,
                                                     PictureBound bound) {
    uint8_t head[16];
    if (!block.copy_out(0, head) || le32(head) != kTextureMagic)
        return std::unexpected("shared texture gone");
    const PictureHead h{le32(head + 4), le32(head + 8), le32(head + 12),
                        size_t{le32(head + 4)} * 4 * le32(head + 8)};
    if (h.width < 1 || h.width > bound.width || h.height < 1 || h.height > bound.height)
        return std::unexpected(fmt::format("shared texture size {}x{} out of range", h.width, h.height));
    if (block.current_size() < kPixelOffset + h.bytes)
        return std::unexpected(
            fmt::format("shared texture {}x{} no longer fits its block", h.width, h.height));
    return h;
}
}  // namespace

std::expected<void, std::string> SpoutTexture::write(std::span<const uint8_t> pixels) {
    size_t expected = size_t{width()} * 4 * height();
    if (pixels.size() != expected) return std::unexpected(fmt::format("frame size mismatch: {} != {}", pixels.size(), expected));
    // Through the descriptor, never the mapping: another process may cut the block short, and a
    // store past its end would be a bus error; this write grows it back.
    return counted_write(block_, [&]() -> std::expected<void, std::string> {
        if (!block_.copy_in(kPixelOffset, pixels)) return std::unexpected("shared texture write failed");
        return {};
    });
}

std::expected<void, std::string> SpoutTexture::draw_with(size_t bytes, void (*draw)(uint8_t*, void*), void* context) {
    size_t expected = size_t{width()} * 4 * height();
    if (bytes != expected) return std::unexpected(fmt::format("frame size mismatch: {} != {}", bytes, expected));
    return counted_write(block_, [&]() -> std::expected<void, std::string> {
        // A cut inside the last page faults nothing: the stores past it are lost unseen.
        if (!block_.write_mapped(kPixelOffset, bytes, [&](uint8_t* p) { draw(p, context); }) ||
            block_.current_size() < kPixelOffset + bytes)
            return std::unexpected("shared texture truncated");
        return {};
    });
}

std::expected<base::VideoFrame, std::string> SpoutTexture::read(PictureBound bound, std::vector<uint8_t> buffer,
                                                              ReadThrough through, PictureBound fit) const {
    const auto head = picture_head(block_, bound);
    if (!head) return std::unexpected(head.error());
    base::VideoFrame f;
    f.width = head->width;
    f.height = head->height;
    f.format = head->format;
    const size_t pixels = head->bytes;
    const auto reduction = PictureReduction::to_fit(f.width, f.height, fit.width, fit.height);
    std::vector<uint8_t> whole;  // the picture before its reduction, when it cannot be sampled where it lies
    if (reduction) {
        f.width = reduction->width();
        f.height = reduction->height();
        if (through == ReadThrough::descriptor) whole.resize(pixels);
    }
    f.data = std::move(buffer);
    f.data.resize(f.row_bytes() * f.height);
    // A copy a write overlapped is taken again; past the attempts it is kept, as a keyed-mutex
    // reader copies after its wait.
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        uint8_t before[4], after[4];
        const auto copy = [&] {
            if (!reduction)
                return through == ReadThrough::mapping ? block_.copy_mapped(kPixelOffset, f.data)
                                                       : block_.copy_out(kPixelOffset, f.data);
            if (through == ReadThrough::mapping)
                return block_.read_mapped(kPixelOffset, pixels, [&](const uint8_t* p) { reduction->apply(p, f.data.data()); });
            if (!block_.copy_out(kPixelOffset, whole)) return false;
            reduction->apply(whole.data(), f.data.data());
            return true;
        };
        if (!block_.copy_out(kWriteCountOffset, before) || !copy() || !block_.copy_out(kWriteCountOffset, after))
            return std::unexpected("shared texture truncated while read");
        if (le32(before) % 2 == 0 && le32(before) == le32(after)) break;
    }
    return f;
}

std::expected<bool, std::string> SpoutTexture::refresh(base::VideoFrame& frame, PictureBound bound,
                                                       PictureBound fit) const {
    const auto head = picture_head(block_, bound);
    if (!head) return std::unexpected(head.error());
    const uint32_t width = head->width, height = head->height;
    const size_t row = size_t{width} * 4, pixels = head->bytes;
    if (frame.width != width || frame.height != height || frame.format != head->format ||
        frame.data.size() != pixels || frame.change.serial == 0 ||
        PictureReduction::to_fit(width, height, fit.width, fit.height))
        return false;
    base::RowSpan changed;
    uint8_t* kept = frame.data.data();
    const auto update = [&](const uint8_t* p) {
        for (uint32_t y = 0; y < height; ++y) {
            const size_t at = row * y;
            if (std::memcmp(p + at, kept + at, row) == 0) continue;
            std::memcpy(kept + at, p + at, row);
            changed.add({y, y + 1});
        }
    };
    // As read: a pass a write overlapped is made again, and what it changed adds up.
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        uint8_t before[4], after[4];
        if (!block_.copy_out(kWriteCountOffset, before) ||
            !block_.read_mapped(kPixelOffset, pixels, update) || !block_.copy_out(kWriteCountOffset, after)) {
            frame.change = base::PictureChange::fresh(height);
            return std::unexpected("shared texture truncated while read");
        }
        if (le32(before) % 2 == 0 && le32(before) == le32(after)) break;
    }
    frame.change = frame.change.next(changed);
    return true;
}

bool sender_fits_a_layer(const SpoutSenderInfo& info) {
    return info.width <= kMaxReceivedSenderSide && info.height <= kMaxReceivedSenderSide;
}

std::expected<base::VideoFrame, std::string> grab_to_staging(const SpoutSenderInfo& info, std::vector<uint8_t> buffer,
                                                             PictureBound bound) {
    auto tex = SpoutTexture::open(info.share_handle);
    if (!tex) return std::unexpected(fmt::format("OpenSharedResource: no shared texture {:#010x}", info.share_handle));
    return tex->read(bound, std::move(buffer));
}

std::expected<base::VideoFrame, std::string> SpoutPictureReader::grab(const SpoutSenderInfo& info,
                                                                      std::vector<uint8_t> buffer, PictureBound bound,
                                                                      PictureBound fit) {
    // A block cut short, regrown or replaced is opened again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!texture_ || texture_->handle() != info.share_handle) texture_ = SpoutTexture::open(info.share_handle);
        if (!texture_) break;
        // Taken before the copy: a write that overlaps it moves the count, so the next look reads again.
        const uint32_t writes = texture_->writes();
        auto f = texture_->read(bound, std::move(buffer), SpoutTexture::ReadThrough::mapping, fit);
        read_writes_.reset();
        if (f && writes != 0 && writes % 2 == 0) read_writes_ = writes;
        if (f) f->change = base::PictureChange::fresh(f->height);
        if (f || attempt == 1) return f;
        texture_.reset();
    }
    read_writes_.reset();
    return std::unexpected(fmt::format("OpenSharedResource: no shared texture {:#010x}", info.share_handle));
}

std::expected<bool, std::string> SpoutPictureReader::refresh(const SpoutSenderInfo& info,
                                                             base::VideoFrame& frame, PictureBound bound,
                                                             PictureBound fit) {
    if (!texture_ || texture_->handle() != info.share_handle) return false;
    const uint32_t writes = texture_->writes();
    auto done = texture_->refresh(frame, bound, fit);
    read_writes_.reset();
    if (!done) {
        texture_.reset();  // opened again by the next grab
        return done;
    }
    if (*done && writes != 0 && writes % 2 == 0) read_writes_ = writes;
    return done;
}

bool SpoutPictureReader::unchanged(const SpoutSenderInfo& info) const {
    return texture_ && read_writes_ && texture_->handle() == info.share_handle && texture_->writes() == *read_writes_;
}

}  // namespace mirun::capture
