#pragma once
// Named shared memory and named semaphores that several processes open by name, standing in for
// page-file-backed file mappings and kernel semaphores. Blocks follow the mapping semantics the
// texture-sharing convention relies on: a block lives while some process holds it open and
// vanishes at its last close, including when a holder is killed (a block left without holders
// reads as absent and is created afresh, zeroed).
//
// Objects live in the POSIX shm namespace under a prefix (MIRUN_SHM_NAMESPACE, default
// "mirun-spout"), so tests can keep their blocks apart from a running program's.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mirun::platform::shm {

// The POSIX object name ("/prefix.escaped") for a block or semaphore name.
std::string object_name(std::string_view name);

class SharedMemoryBlock {
public:
    // Creates the block, or opens it when another holder has it (keeping the size its creator
    // gave it); maps the whole block read-write. Errors: "invalid map name" (a NUL byte),
    // "CreateFileMapping {name}: {error}", "MapViewOfFile {name}".
    static std::expected<SharedMemoryBlock, std::string> create(std::string_view name, size_t size);
    // Opens a live block that another holder created, at its own size; nothing when absent.
    static std::optional<SharedMemoryBlock> open_existing(std::string_view name);

    SharedMemoryBlock(SharedMemoryBlock&& o) noexcept;
    SharedMemoryBlock& operator=(SharedMemoryBlock&& o) noexcept;
    SharedMemoryBlock(const SharedMemoryBlock&) = delete;
    SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;
    ~SharedMemoryBlock();

    uint8_t* data() const { return data_; }
    // The length mapped at open; another holder may truncate or grow the block after that.
    size_t size() const { return size_; }
    // The block's length now, through the descriptor.
    size_t current_size() const;
    // Copies bytes from `offset` through the descriptor, never through the mapping, so a block that
    // another holder truncated gives a short copy instead of a bus error. False when short.
    bool copy_out(size_t offset, std::span<uint8_t> out) const;
    // The same copy out of the mapping, with no pass through the kernel: a page another holder
    // truncated away meanwhile gives false instead of a bus error, as does a range past the mapping
    // (the block has grown since it was opened).
    bool copy_mapped(size_t offset, std::span<uint8_t> out) const;
    // Runs `read` on the mapping's bytes from `offset` (`length` of them), guarded as copy_mapped
    // is. False as copy_mapped; a bus error then leaves `read` midway, so it must own nothing that
    // needs letting go (no allocation inside).
    template <class F>
    bool read_mapped(size_t offset, size_t length, F&& read) const {
        using Fn = std::remove_reference_t<F>;
        return read_mapped_with(
            offset, length, [](const uint8_t* p, void* f) { (*static_cast<Fn*>(f))(p); },
            const_cast<void*>(static_cast<const void*>(std::addressof(read))));
    }
    // Runs `write` on the mapping's bytes from `offset` (`length` of them), so a picture can be
    // drawn where readers take it instead of being copied in; guarded as read_mapped is. False when
    // a page was truncated away under it, `write` then left midway: the caller writes again
    // through copy_in, which grows the block back.
    template <class F>
    bool write_mapped(size_t offset, size_t length, F&& write) const {
        using Fn = std::remove_reference_t<F>;
        return mapped_with(
            offset, length, [](uint8_t* p, void* f) { (*static_cast<Fn*>(f))(p); },
            const_cast<void*>(static_cast<const void*>(std::addressof(write))));
    }
    // Copies bytes in at `offset` through the descriptor, so a block another holder truncated
    // grows back rather than faulting the writer. False when the write fails.
    bool copy_in(size_t offset, std::span<const uint8_t> in) const;
    const std::string& name() const { return name_; }

private:
    SharedMemoryBlock() = default;
    bool read_mapped_with(size_t offset, size_t length, void (*read)(const uint8_t*, void*), void* context) const;
    bool mapped_with(size_t offset, size_t length, void (*use)(uint8_t*, void*), void* context) const;
    void close();
    std::string name_;
    std::string object_;
    int fd_ = -1;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The first `size` bytes of a live block (zero-filled past its end); nothing when the block does
// not exist, has no holder left, or cannot be mapped. Read-only; nothing stays open.
std::optional<std::vector<uint8_t>> read_block(std::string_view name, size_t size);

// For a process about to end without running destructors: lets go of every block and semaphore
// it holds, as closing them would, then removes orphans. Nothing is unmapped, since threads that
// are never stopped may still be drawing into the blocks.
void release_held_objects();
// Removes the objects of the namespace that belong to no live process: blocks whose holders all
// died without closing them, semaphores whose creator did. Returns how many went.
size_t remove_orphaned_objects();

// A counting semaphore shared by name.
class NamedSemaphore {
public:
    // Creates it (or opens an existing one) with the initial count. The creator removes the name
    // when it goes; processes that hold it open keep using it.
    static std::expected<NamedSemaphore, std::string> create(std::string_view name, uint32_t initial);
    // Opens an existing semaphore; nothing when there is none.
    static std::optional<NamedSemaphore> open(std::string_view name);

    NamedSemaphore(NamedSemaphore&& o) noexcept;
    NamedSemaphore& operator=(NamedSemaphore&& o) noexcept;
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;
    ~NamedSemaphore();

    // Adds n to the count and returns the count before.
    uint32_t release(uint32_t n = 1);
    // Takes one from the count when it is above zero; never blocks.
    bool try_wait();

private:
    NamedSemaphore() = default;
    void close();
    void* sem_ = nullptr;
    std::string object_;
    bool owner_ = false;
    int creator_fd_ = -1;  // the creator's lock on the semaphore's file: held while it lives
};

// A mutex inside a shared block, usable by every process that maps the block. A holder that dies
// leaves it acquirable (the next owner repairs it), like an abandoned keyed mutex.
class SharedMutex {
public:
    static constexpr size_t kBytes = 64;
    // Initialises the storage (the creator of the block, once).
    static void init(void* storage);
    // Waits up to timeout_ms; false when the time ran out or the storage is not a mutex.
    static bool lock(void* storage, int timeout_ms);
    static void unlock(void* storage);
};

}  // namespace mirun::platform::shm
