/*
 * Starts named pthreads, keeps a registry of thread names and turns an exception escaping a
 * thread's body into a panic report. spawn_thread hands name and body to thread_entry in a shared
 * state; the new thread names itself, which also registers it, sets up an alternate signal stack,
 * runs the body and unregisters. The Thread handle shares that state, so name() still works after
 * the thread has ended.
 */
#include "base/threads.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace mirun::base {
namespace {

// Never destroyed: detached threads (a capture being stopped, a report being sent) may still end
// and unregister while the process runs its exit handlers.
std::mutex registry_mutex;
std::multimap<unsigned long, std::string>& registry() {
    static auto* r = new std::multimap<unsigned long, std::string>();
    return *r;
}
std::mutex handler_mutex;
PanicHandler& handler() {
    static auto* h = new PanicHandler();
    return *h;
}
thread_local std::string this_thread_name;
thread_local char this_thread_name_c[64];

// An alternate signal stack for the life of one thread.
class AltSignalStack {
public:
    // Must run on the thread it serves, since sigaltstack acts on the calling thread. On failure
    // mem_ stays null and the thread goes on without such a stack.
    AltSignalStack() {
        void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        stack_t ss{};
        ss.ss_sp = p;
        ss.ss_size = kSize;
        if (sigaltstack(&ss, nullptr) != 0) {
            munmap(p, kSize);
            return;
        }
        mem_ = p;
    }
    ~AltSignalStack() {
        if (!mem_) return;
        stack_t ss{};
        // Disabled before the memory is unmapped, or a later signal handler could be put on a
        // stack that is gone.
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        munmap(mem_, kSize);
    }
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

private:
    static constexpr size_t kSize = 64 * 1024;
    void* mem_ = nullptr;
};

void register_self(const std::string& name) {
    std::lock_guard l(registry_mutex);
    auto id = static_cast<unsigned long>(pthread_self());
    // A thread may rename itself, and the system may reuse the id of an ended one, so older
    // entries under this id go first.
    for (auto it = registry().lower_bound(id); it != registry().end() && it->first == id;) it = registry().erase(it);
    registry().emplace(id, name);
}

void unregister_self() {
    std::lock_guard l(registry_mutex);
    registry().erase(static_cast<unsigned long>(pthread_self()));
}

}  // namespace

struct Thread::State {
    std::string name;
    std::function<void()> body;
};

void set_panic_handler(PanicHandler h) {
    std::lock_guard l(handler_mutex);
    handler() = std::move(h);
}

void report_panic(std::string_view info) {
    PanicHandler h;
    {
        // Copied out so the handler runs unlocked and may itself call set_panic_handler.
        std::lock_guard l(handler_mutex);
        h = handler();
    }
    if (h) {
        h(this_thread_name, info);
    } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(info.size()), info.data());
    }
}

// Call only while an exception is being handled: a bare throw without one ends the process through
// std::terminate.
std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "unknown exception";
    }
}

static void* thread_entry(void* arg) {
    auto state = *static_cast<std::shared_ptr<Thread::State>*>(arg);
    delete static_cast<std::shared_ptr<Thread::State>*>(arg);
    set_current_thread_name(state->name);
    AltSignalStack alt_stack;
    try {
        state->body();
    } catch (...) {
        std::string what = describe_current_exception();
        // An exception thrown by the handler is swallowed, since one leaving the thread's entry
        // function would terminate the process.
        try {
            report_panic("thread '" + state->name + "' panicked: " + what);
        } catch (...) {
        }
    }
    // The handle shares this state and may outlive the thread, so the body's captures are released
    // now, before the thread leaves the registry.
    state->body = nullptr;
    unregister_self();
    return nullptr;
}

std::expected<Thread, std::string> spawn_thread(std::string name, std::function<void()> body, size_t stack_bytes) {
    auto state = std::make_shared<Thread::State>();
    state->name = std::move(name);
    state->body = std::move(body);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 0 keeps the default stack size.
    if (stack_bytes) pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t t;
    // pthread_create passes a single pointer, so the shared pointer travels in a heap holder.
    // thread_entry deletes it; when no thread was started, the failure branch below does.
    auto* arg = new std::shared_ptr<Thread::State>(state);
    int rc = pthread_create(&t, &attr, thread_entry, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return std::unexpected(std::string(std::strerror(rc)));
    }
    Thread th;
    th.state_ = std::move(state);
    th.handle_ = static_cast<unsigned long>(t);
    th.joinable_ = true;
    return th;
}

Thread::Thread(Thread&& o) noexcept
    : state_(std::move(o.state_)), handle_(o.handle_), joinable_(std::exchange(o.joinable_, false)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        // The thread held so far runs on unattended; assignment does not wait for it, nor does the
        // destructor.
        if (joinable_) detach();
        state_ = std::move(o.state_);
        handle_ = o.handle_;
        joinable_ = std::exchange(o.joinable_, false);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable_) detach();
}

bool Thread::joinable() const { return joinable_; }

void Thread::join() {
    if (!joinable_) return;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    joinable_ = false;
}

void Thread::detach() {
    if (!joinable_) return;
    pthread_detach(static_cast<pthread_t>(handle_));
    joinable_ = false;
}

const std::string& Thread::name() const {
    static const std::string empty;
    return state_ ? state_->name : empty;
}

void set_current_thread_name(std::string_view name) {
    this_thread_name = std::string(name);
    // The fixed buffer can be read without allocating or locking; longer names are cut to 63 bytes
    // plus the terminator.
    size_t n = std::min(name.size(), sizeof this_thread_name_c - 1);
    std::memcpy(this_thread_name_c, name.data(), n);
    this_thread_name_c[n] = 0;
    // Linux refuses thread names over 15 bytes; the registry keeps the full one.
    std::string short_name = this_thread_name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    register_self(this_thread_name);
}

std::string current_thread_name() { return this_thread_name; }
const char* current_thread_name_signal_safe() { return this_thread_name_c; }

std::vector<std::string> live_thread_names() {
    std::lock_guard l(registry_mutex);
    std::vector<std::string> out;
    for (auto& [id, n] : registry()) out.push_back(n);
    return out;
}

size_t live_thread_count(std::string_view name) {
    std::lock_guard l(registry_mutex);
    size_t n = 0;
    for (auto& [id, nm] : registry())
        if (nm == name) ++n;
    return n;
}

}  // namespace mirun::base
