/*
 * Announces a sender in shared memory and withdraws it again. Registering fills in the description
 * first and enters the name in the sender list afterwards, so a reader that finds a new name can
 * already look up its picture. The registration keeps both blocks and clears its slot when
 * destroyed, unless the description has meanwhile come to carry another handle.
 * create_spout_sender joins a new picture to such a registration, and upload_spout_frame writes
 * frames into it.
 */
#include "capture/spout_sender.hpp"

#include <cstring>

#include "base/env.hpp"
#include "base/log.hpp"

namespace mirun::capture {
namespace {

constexpr std::string_view kTarget = "mirun_capture::spout_sender";
namespace shm = platform::shm;

// Lowest byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened to unsigned before the shift, because 0x80 << 24 does not fit a signed
// int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// 255 bytes leave room for the closing NUL in a 256-byte slot. An empty name could not be listed,
// since a slot starting with NUL counts as free.
bool valid_name(std::string_view name) { return !name.empty() && name.size() <= 255; }

// The NUL check keeps "Cam" from matching a slot that holds "Camera". The name must be at most 255
// bytes, or the check would read past the slot.
bool slot_holds(const uint8_t* slot, std::string_view name) {
    return std::memcmp(slot, name.data(), name.size()) == 0 && slot[name.size()] == 0;
}

// Stops at the slot's end, so a slot filled without a NUL gives 256 bytes and does not run into
// the next one.
std::string_view slot_name(const uint8_t* slot) {
    size_t len = 0;
    while (len < kSenderSlotBytes && slot[len] != 0) ++len;
    return {reinterpret_cast<const char*>(slot), len};
}

void write_slot(uint8_t* slot, std::string_view name) {
    // Clearing the whole slot removes the tail of a longer earlier name and supplies the closing
    // NUL.
    std::memset(slot, 0, kSenderSlotBytes);
    std::memcpy(slot, name.data(), name.size());
}

}  // namespace

std::expected<shm::SharedMemoryBlock, std::string> create_shared_memory(std::string_view name, size_t size) {
    return shm::SharedMemoryBlock::create(name, size);
}

std::expected<SpoutRegistration, std::string> register_sender(std::string_view name, uint32_t share_handle,
                                                              uint32_t width, uint32_t height, uint32_t format) {
    if (!valid_name(name)) return std::unexpected("sender 名が不正");
    auto info = create_shared_memory(name, kSenderInfoBytes);
    if (!info) return std::unexpected(info.error());
    uint8_t* d = info->data();
    std::memset(d, 0, kSenderInfoBytes);
    // The description starts with four 32-bit fields: handle at 0, width at 4, height at 8, format
    // at 12. unregister_sender later reads the handle back from offset 0.
    put32(d, share_handle);
    put32(d + 4, width);
    put32(d + 8, height);
    put32(d + 12, format);

    auto list = create_shared_memory(kSenderNamesBlock, kSenderNamesBytes);
    if (!list) return std::unexpected(list.error());
    uint8_t* slots = list->data();
    bool listed = false;
    // All slots are searched for the name before a free one is taken; otherwise a slot freed ahead
    // of it would get the same name a second time.
    for (size_t i = 0; i < kSenderSlots && !listed; ++i) listed = slot_holds(slots + i * kSenderSlotBytes, name);
    for (size_t i = 0; i < kSenderSlots && !listed; ++i) {
        if (slots[i * kSenderSlotBytes] == 0) {
            write_slot(slots + i * kSenderSlotBytes, name);
            listed = true;
        }
    }
    // A full list: take over the slot of a sender whose description vanished with its process.
    // A live sender keeps its slot whatever bytes its name holds (names are Latin-1, not UTF-8).
    for (size_t i = 0; i < kSenderSlots && !listed; ++i) {
        uint8_t* slot = slots + i * kSenderSlotBytes;
        std::string_view old = slot_name(slot);
        if (read_sender_info(old)) continue;
        // `old` points into the slot itself, so it has to be logged before write_slot overwrites
        // those bytes.
        base::log::warn(kTarget, "SpoutSenderNames が満杯 → 本体の無い残骸の枠を再利用 stale={}",
                        latin1_to_utf8({reinterpret_cast<const uint8_t*>(old.data()), old.size()}));
        write_slot(slot, name);
        listed = true;
    }
    if (!listed) return std::unexpected("SpoutSenderNames に空きスロットなし");

    // The name becomes the active one only when none is set. Failing to get this block is not an
    // error: the sender is listed by now.
    if (auto active = create_shared_memory(kActiveSenderBlock, kSenderSlotBytes); active && active->data()[0] == 0)
        write_slot(active->data(), name);

    base::log::info(kTarget, "spout sender 登録 name={} width={} height={}", name, width, height);
    return SpoutRegistration(std::string(name), std::move(*info), std::move(*list), share_handle);
}

SpoutRegistration::SpoutRegistration(SpoutRegistration&& o) noexcept
    : name_(std::move(o.name_)), info_(std::move(o.info_)), list_(std::move(o.list_)), share_handle_(o.share_handle_) {
    // A moved-from optional still holds a value, so without these resets the source's destructor
    // would go on to unregister the sender it has just given away.
    o.info_.reset();
    o.list_.reset();
}

SpoutRegistration& SpoutRegistration::operator=(SpoutRegistration&& o) noexcept {
    if (this != &o) {
        // The name held so far is withdrawn first, while its own blocks are still here to do it
        // with.
        unregister_sender();
        name_ = std::move(o.name_);
        info_ = std::move(o.info_);
        list_ = std::move(o.list_);
        share_handle_ = o.share_handle_;
        o.info_.reset();
        o.list_.reset();
    }
    return *this;
}

SpoutRegistration::~SpoutRegistration() { unregister_sender(); }

void SpoutRegistration::unregister_sender() {
    // Nothing is left to withdraw after a move or an earlier call, so calling again does nothing.
    if (!info_ || !list_) return;
    // If handle 7 registered a name and handle 9 then took it over, the older registration finds 9
    // here and leaves the slot to the newer one.
    if (le32(info_->data()) == share_handle_) {
        for (size_t i = 0; i < kSenderSlots; ++i) {
            uint8_t* slot = list_->data() + i * kSenderSlotBytes;
            if (slot_holds(slot, name_)) std::memset(slot, 0, kSenderSlotBytes);
        }
        base::log::info(kTarget, "spout sender 登録解除 name={}", name_);
    } else {
        base::log::info(kTarget, "spout sender 登録解除スキップ（同名で再登録済み） name={}", name_);
    }
    info_.reset();
    list_.reset();
}

std::expected<SpoutSender, std::string> create_spout_sender(std::string_view name, uint32_t width, uint32_t height) {
    // Checked here as well as in register_sender, so a bad name is refused before a picture is
    // made for it.
    if (!valid_name(name)) return std::unexpected("sender 名が不正");
    auto texture = SpoutTexture::create(width, height, base::kFormatBgra);
    if (!texture) return std::unexpected(texture.error());
    auto reg = register_sender(name, texture->handle(), width, height, base::kFormatBgra);
    if (!reg) return std::unexpected(reg.error());
    return SpoutSender{std::move(*texture), std::move(*reg), width, height};
}

std::expected<void, std::string> upload_spout_frame(SpoutSender& sender, std::span<const uint8_t> pixels) {
    return sender.texture.write(pixels);
}

}  // namespace mirun::capture
