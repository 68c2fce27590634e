#include "app/diag/crash.hpp"

#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/diag/anomaly.hpp"
#include "app/diag/log_upload.hpp"
#include "app/diag/report.hpp"
#include "app/diag/session_log.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app {

namespace {

constexpr std::string_view kTarget = "mirun_app::crash";
// A report upload times out after 10 s; the panicking thread waits a little longer, never forever.
constexpr auto kPanicReportWait = std::chrono::seconds(12);
// The anomaly log must not hang on a session_log lock held by a stuck or dying thread.
constexpr auto kSessionLogWait = std::chrono::milliseconds(2000);
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

// Everything the signal handler writes lives here, allocated before any fault.
struct FatalSlot {
    sem_t ready;
    char header[160];
    void* frames[kMaxFrames];
    int frame_count = 0;
};
FatalSlot g_slot;
std::atomic<bool> g_fatal_taken{false};
std::atomic<bool> g_installed{false};
thread_local bool t_reporting = false;

// Async-signal-safe text building.
struct SafeText {
    char* buf;
    size_t cap;
    size_t len = 0;
    void add(const char* s) {
        while (*s && len + 1 < cap) buf[len++] = *s++;
        buf[len] = 0;
    }
    void add_hex32(uint32_t v) {
        char h[11] = "0x";
        for (int i = 0; i < 8; ++i) h[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xf];
        h[10] = 0;
        add(h);
    }
};

void write_all(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void sleep_seconds(int s) {
    timespec ts{s, 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const char* thread_label() {
    const char* n = base::current_thread_name_signal_safe();
    if (n && *n) return n;
    return syscall(SYS_gettid) == getpid() ? "main" : "<unnamed>";
}

std::string symbolize(void* const* frames, int n) {
    std::string out;
    char** syms = backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        out += fmt::format("  {:>2}: {}", i, syms ? syms[i] : fmt::format("{}", frames[i]));
        if (i + 1 < n) out += '\n';
    }
    std::free(syms);
    return out;
}

std::string capture_backtrace() {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    return symbolize(frames, n);
}

void fatal_handler(int sig, siginfo_t*, void*) {
    uint32_t code = exception_code_for_signal(sig);
    if (!g_fatal_taken.exchange(true)) {
        const char* name = thread_label();
        char line[160];
        SafeText l{line, sizeof line};
        l.add("=== FATAL exception ");
        l.add_hex32(code);
        l.add(" thread=");
        l.add(name);
        l.add(" ===\n");
        // Out before the unwinding: on a smashed stack the unwinder faults or aborts in here, and
        // the process then ends with nothing said.
        write_all(2, line, l.len);
        void* frames[kMaxFrames];
        int n = backtrace(frames, kMaxFrames);
        backtrace_symbols_fd(frames, n, 2);

        SafeText h{g_slot.header, sizeof g_slot.header};
        h.add("💥 FATAL exception ");
        h.add_hex32(code);
        h.add(" thread=");
        h.add(name);
        std::memcpy(g_slot.frames, frames, sizeof(void*) * static_cast<size_t>(n));
        g_slot.frame_count = n;
        sem_post(&g_slot.ready);
    }
    // Give the reporter time to send, then end the process the way the fault would have.
    sleep_seconds(5);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void reporter_loop() {
    while (sem_wait(&g_slot.ready) != 0) {
    }
    t_reporting = true;
    std::string text = std::string(g_slot.header) + "\n" + symbolize(g_slot.frames, g_slot.frame_count);
    send_hw_debug_report(text);
}

[[noreturn]] void terminate_handler() {
    std::string what = std::current_exception() ? base::describe_current_exception() : "std::terminate called";
    std::string name = base::current_thread_name();
    if (name.empty()) name = thread_label();
    try {
        panic_hook(name, "thread '" + name + "' panicked: " + what);
    } catch (...) {
    }
    // The panic was reported; the abort that ends the process is not a second crash.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &dfl, nullptr);
    std::abort();
}

}  // namespace

uint32_t exception_code_for_signal(int sig) {
    switch (sig) {
    case SIGSEGV: return 0xc0000005;  // access violation
    case SIGILL: return 0xc000001d;   // illegal instruction
    case SIGFPE: return 0xc0000094;   // integer divide by zero
    case SIGBUS: return 0xc0000006;   // in-page error
    case SIGABRT: return 0xc0000409;  // fail-fast
    default: return 0;
    }
}

void panic_hook(std::string_view thread_name, std::string_view panic_info) {
    std::string info(panic_info);
    if (!t_reporting) {
        std::string text = fmt::format("💥 panic: {}\n{}", info, capture_backtrace());
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        auto t = base::spawn_thread("", [text = std::move(text), done] {
            t_reporting = true;
            try {
                send_hw_debug_report(text);
            } catch (...) {
            }
            done->set_value();
        });
        if (t) {
            t->detach();
            if (finished.wait_for(kPanicReportWait) != std::future_status::ready)
                base::log::warn(kTarget, "panic report still sending after {}s; going on", kPanicReportWait.count());
        }
    }
    std::fprintf(stderr, "%s\n", info.c_str());
    std::fflush(stderr);
}

void install_crash_handlers() {
    if (g_installed.exchange(true)) return;
    sem_init(&g_slot.ready, 0, 0);
    // backtrace() loads its unwinder on first use; do it now, not inside a signal handler.
    void* warm[4];
    backtrace(warm, 4);
    // The main thread gets its own alternate stack too; spawned threads get theirs from the wrapper.
    static char main_alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = main_alt_stack;
    ss.ss_size = sizeof main_alt_stack;
    sigaltstack(&ss, nullptr);

    auto reporter = base::spawn_thread("crash-report", reporter_loop);
    if (reporter) reporter->detach();
    else base::log::warn(kTarget, "crash reporter thread failed to start: {}", reporter.error());

    struct sigaction sa {};
    sa.sa_sigaction = fatal_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);

    std::set_terminate(terminate_handler);
    base::set_panic_handler(panic_hook);
}

namespace {

void upload_anomaly_log(std::string room, std::string upload, bool blocking) {
    if (blocking) {
        send_session_log(report_service_base(), room, upload);
        return;
    }
    auto t = base::spawn_thread("", [room = std::move(room), upload = std::move(upload)] {
        send_session_log(report_service_base(), room, upload);
    });
    if (t) t->detach();
}

// Under the session log lock; nothing when this session's log already went out or there is none.
std::optional<std::pair<std::string, std::string>> take_anomaly_upload(const SessionLog& log) {
    if (hw_anomaly_sent().exchange(true)) return std::nullopt;
    auto text = render_session_log(log);
    if (!text) return std::nullopt;
    return std::pair{log.room, "【HW異常検知・セッションログ自動送信】\n" + build_full_diag_report(*text)};
}

}  // namespace

void send_hw_anomaly_log(base::Locked<SessionLog>& session_log, bool blocking) {
    if (!hw_anomaly().load() || uploads_declined().load() || hw_anomaly_sent().load()) return;
    std::optional<std::pair<std::string, std::string>> upload;
    {
        auto log = session_log.try_lock_for(kSessionLogWait);
        if (!log) {
            // The caller does not wait for a holder that may be stuck; a thread of its own takes
            // the log when the holder lets go.
            base::log::warn(kTarget, "anomaly log deferred: session log busy");
            auto t = base::spawn_thread("", [&session_log] {
                std::optional<std::pair<std::string, std::string>> later;
                {
                    auto held = session_log.lock_ignoring_poison();
                    if (uploads_declined().load()) return;
                    later = take_anomaly_upload(*held);
                }
                if (later) upload_anomaly_log(std::move(later->first), std::move(later->second), true);
            });
            if (t) t->detach();
            return;
        }
        upload = take_anomaly_upload(**log);
    }
    if (upload) upload_anomaly_log(std::move(upload->first), std::move(upload->second), blocking);
}

}  // namespace mirun::app
