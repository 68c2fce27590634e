#pragma once
// Named threads. Linux keeps only 15 bytes of a thread name, so a registry keeps the full names
// for logs and crash reports. Every body runs inside one entry wrapper: an exception escaping it
// becomes a panic (reported through the installed panic handler) and ends that thread only.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirun::base {

// Called on the panicking thread with the thread's full name and the panic text
// ("thread 'NAME' panicked: WHAT"). Installed once by the crash reporter.
using PanicHandler = std::function<void(std::string_view thread_name, std::string_view panic_info)>;
void set_panic_handler(PanicHandler handler);
// Runs the installed handler (or prints to stderr when none); used by the entry wrapper and by
// code that catches an escaped exception on a thread it does not own (the main thread).
void report_panic(std::string_view panic_info);

class Thread {
public:
    Thread() = default;
    Thread(Thread&& o) noexcept;
    Thread& operator=(Thread&& o) noexcept;
    ~Thread();  // detaches a thread that is still joinable
    bool joinable() const;
    void join();
    void detach();
    const std::string& name() const;
    struct State;

private:
    friend std::expected<Thread, std::string> spawn_thread(std::string, std::function<void()>, size_t);
    std::shared_ptr<State> state_;
    unsigned long handle_ = 0;
    bool joinable_ = false;
};

// Starts a named thread with its own alternate signal stack, so a fatal-signal handler still runs
// after a stack overflow. stack_bytes 0 keeps the default stack size. Fails with the system's
// error text when the thread cannot be created.
std::expected<Thread, std::string> spawn_thread(std::string name, std::function<void()> body,
                                                size_t stack_bytes = 0);

// Names the calling thread (the main thread, or threads started by libraries).
void set_current_thread_name(std::string_view name);
// Full name of the calling thread ("" for a thread nobody named).
std::string current_thread_name();
// The same name from a fixed per-thread buffer (cut at 63 bytes), for signal handlers, which
// must not allocate. "" for a thread nobody named.
const char* current_thread_name_signal_safe();
// Full names of the live threads started through spawn_thread or named with set_current_thread_name.
std::vector<std::string> live_thread_names();
size_t live_thread_count(std::string_view name);

// Text of the exception in flight (for catch (...) blocks).
std::string describe_current_exception();

}  // namespace mirun::base
