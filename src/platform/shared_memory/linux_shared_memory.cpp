// POSIX back end: shm_open objects under /dev/shm, sem_open semaphores, robust process-shared
// pthread mutexes. Every holder of a block keeps a shared flock on it, and a semaphore's creator
// one on the semaphore's file; the kernel drops them when a process dies, however it dies, so an
// object whose flock nobody holds belongs to no live process. That is how "vanishes at last close"
// survives a kill, with no PID in the object to be fooled by PID reuse.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base/env.hpp"
#include "platform/shared_memory/shared_memory.hpp"

namespace mirun::platform::shm {
namespace {

std::string prefix() {
    auto ns = base::env::value("MIRUN_SHM_NAMESPACE");
    if (!ns || ns->empty() || ns->find('/') != std::string::npos) return "mirun-spout";
    return *ns;
}

// FNV-1a: a stable digest for names too long to spell out in a file name.
uint64_t fnv1a(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

constexpr std::string_view kShmDir = "/dev/shm";

std::string block_path(const std::string& object) { return std::string(kShmDir) + object; }
// glibc keeps a named semaphore as "sem." and its name without the slash.
std::string semaphore_path(const std::string& object) { return std::string(kShmDir) + "/sem." + object.substr(1); }

bool same_file(int fd, const std::string& path) {
    struct stat by_fd{}, by_name{};
    if (fstat(fd, &by_fd) != 0) return false;
    if (stat(path.c_str(), &by_name) != 0) return false;
    return by_fd.st_ino == by_name.st_ino && by_fd.st_dev == by_name.st_dev;
}

bool same_object(int fd, const std::string& object) { return same_file(fd, block_path(object)); }

// What this process holds open, so that it can let go of all of it when it exits. Each fd keeps
// the PID that opened it: a forked child inherits the parent's open descriptions, and unlocking
// one of those would let go of the parent's hold.
struct Holdings {
    std::mutex mutex;
    std::map<int, pid_t> block_fds;
    std::map<int, std::pair<pid_t, std::string>> created_semaphores;  // the creator lock's fd
    // Set once the process has let go of everything: a name made after that would outlive it.
    bool ending = false;
};

Holdings& holdings() {
    // Never destroyed: threads still running while the process exits may close their blocks.
    static Holdings* h = new Holdings;
    return *h;
}

void track_block_locked(Holdings& h, int fd) { h.block_fds[fd] = getpid(); }

// Before the fd is closed, so a reused number is never mistaken for it.
void untrack(int fd) {
    auto& h = holdings();
    std::lock_guard l(h.mutex);
    h.block_fds.erase(fd);
    h.created_semaphores.erase(fd);
}

// Unlinks the object behind `fd` when no other open description holds a lock on it.
bool unlink_if_unheld(int fd, const std::string& path, const std::string& object, int (*unlink)(const char*)) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, path) && unlink(object.c_str()) == 0;
}

// True when no other open description holds the block (its holders all went away).
bool orphaned(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return true;
    }
    return false;
}

// A copy out of a mapping that another process may truncate under it: a bus error on the copying
// thread jumps back out of the copy; any other one goes to the handler that was there before.
thread_local sigjmp_buf* volatile t_mapped_copy = nullptr;
struct sigaction g_bus_before {};

void on_bus_error(int sig, siginfo_t* info, void* context) {
    if (sigjmp_buf* copy = t_mapped_copy) {
        t_mapped_copy = nullptr;
        siglongjmp(*copy, 1);
    }
    if (g_bus_before.sa_flags & SA_SIGINFO) {
        g_bus_before.sa_sigaction(sig, info, context);
    } else if (g_bus_before.sa_handler != SIG_IGN && g_bus_before.sa_handler != SIG_DFL) {
        g_bus_before.sa_handler(sig);
    } else {
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

void catch_bus_errors() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_bus_error;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &g_bus_before);
    });
}

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

}  // namespace

std::string object_name(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    std::string p = prefix();
    if (out.size() + p.size() > 200) out = fmt::format("#{:016x}.{}", fnv1a(name), name.size());
    return "/" + p + "." + out;
}

std::expected<SharedMemoryBlock, std::string> SharedMemoryBlock::create(std::string_view name, size_t size) {
    if (name.find('\0') != std::string_view::npos) return std::unexpected("invalid map name");
    std::string object = object_name(name);
    // Held from the name's making to its tracking, so an ending process cannot miss it.
    auto& h = holdings();
    std::lock_guard gate(h.mutex);
    if (h.ending) return std::unexpected(fmt::format("CreateFileMapping {}: the process is ending", name));
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = shm_open(object.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) return std::unexpected(fmt::format("CreateFileMapping {}: {}", name, errno_text(errno)));
        // A block nobody holds is either new or left by a killed process: start it zeroed.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (!same_object(fd, object)) {  // removed by its last holder meanwhile
                ::close(fd);
                continue;
            }
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                int e = errno;
                ::close(fd);
                return std::unexpected(fmt::format("CreateFileMapping {}: {}", name, errno_text(e)));
            }
        }
        flock(fd, LOCK_SH);
        if (!same_object(fd, object)) {
            ::close(fd);
            continue;
        }
        struct stat st{};
        fstat(fd, &st);
        size_t mapped = st.st_size > 0 ? static_cast<size_t>(st.st_size) : size;
        if (st.st_size == 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            return std::unexpected(fmt::format("MapViewOfFile {}", name));
        }
        void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            return std::unexpected(fmt::format("MapViewOfFile {}", name));
        }
        track_block_locked(h, fd);
        SharedMemoryBlock b;
        b.name_ = std::string(name);
        b.object_ = std::move(object);
        b.fd_ = fd;
        b.data_ = static_cast<uint8_t*>(p);
        b.size_ = mapped;
        return b;
    }
    return std::unexpected(fmt::format("CreateFileMapping {}: {}", name, errno_text(EAGAIN)));
}

std::optional<SharedMemoryBlock> SharedMemoryBlock::open_existing(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string object = object_name(name);
    // Its probing lock would keep the ending sweep from removing the block.
    auto& h = holdings();
    std::lock_guard gate(h.mutex);
    if (h.ending) return std::nullopt;
    int fd = shm_open(object.c_str(), O_RDWR, 0600);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (orphaned(fd) || fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return std::nullopt;
    }
    flock(fd, LOCK_SH);
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        return std::nullopt;
    }
    track_block_locked(h, fd);
    SharedMemoryBlock b;
    b.name_ = std::string(name);
    b.object_ = std::move(object);
    b.fd_ = fd;
    b.data_ = static_cast<uint8_t*>(p);
    b.size_ = static_cast<size_t>(st.st_size);
    return b;
}

SharedMemoryBlock::SharedMemoryBlock(SharedMemoryBlock&& o) noexcept
    : name_(std::move(o.name_)), object_(std::move(o.object_)), fd_(std::exchange(o.fd_, -1)),
      data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

SharedMemoryBlock& SharedMemoryBlock::operator=(SharedMemoryBlock&& o) noexcept {
    if (this != &o) {
        close();
        name_ = std::move(o.name_);
        object_ = std::move(o.object_);
        fd_ = std::exchange(o.fd_, -1);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

SharedMemoryBlock::~SharedMemoryBlock() { close(); }

size_t SharedMemoryBlock::current_size() const {
    struct stat st{};
    if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<size_t>(st.st_size);
}

bool SharedMemoryBlock::copy_out(size_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SharedMemoryBlock::copy_mapped(size_t offset, std::span<uint8_t> out) const {
    return read_mapped(offset, out.size(), [&](const uint8_t* p) { std::memcpy(out.data(), p, out.size()); });
}

bool SharedMemoryBlock::read_mapped_with(size_t offset, size_t length, void (*read)(const uint8_t*, void*),
                                         void* context) const {
    struct Read {
        void (*read)(const uint8_t*, void*);
        void* context;
    } r{read, context};
    return mapped_with(
        offset, length, [](uint8_t* p, void* c) { static_cast<Read*>(c)->read(p, static_cast<Read*>(c)->context); },
        &r);
}

bool SharedMemoryBlock::mapped_with(size_t offset, size_t length, void (*use)(uint8_t*, void*), void* context) const {
    if (!data_ || offset > size_ || length > size_ - offset) return false;
    catch_bus_errors();
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) != 0) return false;
    // The fences keep the use between the two stores, which the compiler would otherwise see
    // no reader of.
    t_mapped_copy = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    use(data_ + offset, context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_mapped_copy = nullptr;
    return true;
}

bool SharedMemoryBlock::copy_in(size_t offset, std::span<const uint8_t> in) const {
    size_t done = 0;
    while (done < in.size()) {
        ssize_t n = pwrite(fd_, in.data() + done, in.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void SharedMemoryBlock::close() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    if (fd_ >= 0) {
        untrack(fd_);
        flock(fd_, LOCK_UN);
        // The last holder removes the name, as a mapping vanishes at its last close.
        unlink_if_unheld(fd_, block_path(object_), object_, shm_unlink);
        ::close(fd_);
    }
    fd_ = -1;
}

void release_held_objects() {
    auto& h = holdings();
    {
        std::lock_guard l(h.mutex);
        const pid_t self = getpid();
        for (auto [fd, opener] : h.block_fds)
            if (opener == self) flock(fd, LOCK_UN);
        for (auto& [fd, created] : h.created_semaphores) {
            if (created.first != self) continue;
            if (same_file(fd, semaphore_path(created.second))) sem_unlink(created.second.c_str());
            flock(fd, LOCK_UN);
        }
        h.block_fds.clear();
        h.created_semaphores.clear();
        h.ending = true;
        // Under the gate: no thread of ours probes a block while the sweep looks for holders.
        remove_orphaned_objects();
    }
}

size_t remove_orphaned_objects() {
    const std::string blocks = prefix() + ".";
    const std::string semaphores = "sem." + blocks;
    size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kShmDir, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.starts_with(blocks)) {
            std::string object = "/" + file;
            int fd = shm_open(object.c_str(), O_RDONLY, 0);
            if (fd < 0) continue;
            removed += unlink_if_unheld(fd, block_path(object), object, shm_unlink);
            ::close(fd);
        } else if (file.starts_with(semaphores)) {
            std::string object = "/" + file.substr(4);
            int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) continue;
            removed += unlink_if_unheld(fd, entry.path().string(), object, sem_unlink);
            ::close(fd);
        }
    }
    return removed;
}

std::optional<std::vector<uint8_t>> read_block(std::string_view name, size_t size) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string object = object_name(name);
    int fd = shm_open(object.c_str(), O_RDONLY, 0);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    bool gone = false;
    {
        auto& h = holdings();
        std::lock_guard gate(h.mutex);
        gone = h.ending || orphaned(fd);
    }
    if (gone || fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return std::nullopt;
    }
    size_t mapped = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return std::nullopt;
    std::vector<uint8_t> out(size, 0);
    std::memcpy(out.data(), p, std::min(size, mapped));
    munmap(p, mapped);
    return out;
}

// ---- semaphores ----

std::expected<NamedSemaphore, std::string> NamedSemaphore::create(std::string_view name, uint32_t initial) {
    if (name.find('\0') != std::string_view::npos) return std::unexpected("invalid semaphore name");
    NamedSemaphore s;
    s.object_ = object_name(name);
    const std::string path = semaphore_path(s.object_);
    auto& h = holdings();
    std::lock_guard gate(h.mutex);
    if (h.ending) return std::unexpected(fmt::format("CreateSemaphore {}: the process is ending", name));
    for (int attempt = 0; attempt < 8; ++attempt) {
        sem_t* sem = sem_open(s.object_.c_str(), O_CREAT, 0600, initial);
        if (sem == SEM_FAILED) return std::unexpected(fmt::format("CreateSemaphore {}: {}", name, errno_text(errno)));
        s.sem_ = sem;
        s.owner_ = true;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return s;  // works, but a kill leaves it for good
        flock(fd, LOCK_SH);
        if (same_file(fd, path)) {  // not swept away between the two opens
            s.creator_fd_ = fd;
            h.created_semaphores[fd] = {getpid(), s.object_};
            return s;
        }
        ::close(fd);
        sem_close(sem);
        s.sem_ = nullptr;
    }
    return std::unexpected(fmt::format("CreateSemaphore {}: {}", name, errno_text(EAGAIN)));
}

std::optional<NamedSemaphore> NamedSemaphore::open(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    NamedSemaphore s;
    s.object_ = object_name(name);
    sem_t* sem = sem_open(s.object_.c_str(), 0);
    if (sem == SEM_FAILED) return std::nullopt;
    s.sem_ = sem;
    return s;
}

NamedSemaphore::NamedSemaphore(NamedSemaphore&& o) noexcept
    : sem_(std::exchange(o.sem_, nullptr)), object_(std::move(o.object_)), owner_(std::exchange(o.owner_, false)),
      creator_fd_(std::exchange(o.creator_fd_, -1)) {}

NamedSemaphore& NamedSemaphore::operator=(NamedSemaphore&& o) noexcept {
    if (this != &o) {
        close();
        sem_ = std::exchange(o.sem_, nullptr);
        object_ = std::move(o.object_);
        owner_ = std::exchange(o.owner_, false);
        creator_fd_ = std::exchange(o.creator_fd_, -1);
    }
    return *this;
}

NamedSemaphore::~NamedSemaphore() { close(); }

void NamedSemaphore::close() {
    if (!sem_) return;
    sem_close(static_cast<sem_t*>(sem_));
    if (creator_fd_ >= 0) {
        untrack(creator_fd_);
        if (same_file(creator_fd_, semaphore_path(object_))) sem_unlink(object_.c_str());
        ::close(creator_fd_);
        creator_fd_ = -1;
    } else if (owner_) {
        sem_unlink(object_.c_str());
    }
    sem_ = nullptr;
}

uint32_t NamedSemaphore::release(uint32_t n) {
    int before = 0;
    sem_getvalue(static_cast<sem_t*>(sem_), &before);
    for (uint32_t i = 0; i < n; ++i) sem_post(static_cast<sem_t*>(sem_));
    return before < 0 ? 0u : static_cast<uint32_t>(before);
}

bool NamedSemaphore::try_wait() { return sem_trywait(static_cast<sem_t*>(sem_)) == 0; }

// ---- shared mutex ----

static_assert(sizeof(pthread_mutex_t) + 8 <= SharedMutex::kBytes);
namespace {
constexpr uint64_t kMutexMagic = 0x4d52'4e4d'5554'4558ull;
struct MutexStorage {
    uint64_t magic;
    pthread_mutex_t mutex;
};
}  // namespace

void SharedMutex::init(void* storage) {
    auto* s = static_cast<MutexStorage*>(storage);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&s->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    __atomic_store_n(&s->magic, kMutexMagic, __ATOMIC_RELEASE);
}

bool SharedMutex::lock(void* storage, int timeout_ms) {
    auto* s = static_cast<MutexStorage*>(storage);
    if (__atomic_load_n(&s->magic, __ATOMIC_ACQUIRE) != kMutexMagic) return false;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1'000'000;
    deadline.tv_sec += timeout_ms / 1000 + deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    int rc = pthread_mutex_timedlock(&s->mutex, &deadline);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&s->mutex);
        return true;
    }
    return rc == 0;
}

void SharedMutex::unlock(void* storage) { pthread_mutex_unlock(&static_cast<MutexStorage*>(storage)->mutex); }

}  // namespace mirun::platform::shm
