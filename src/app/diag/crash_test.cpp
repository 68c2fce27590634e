/*
 * Checks crash reporting by running this test binary again as a child that crashes on purpose. The
 * parent picks the kind of crash through MIRUN_CRASH_CHILD and points the child's uploads at a
 * local HTTP listener through MIRUN_SIGNAL_BASE. It then judges three things: the child's standard
 * error, the way the process ended, and the requests that reached the listener. The anomaly log
 * test needs no crash, so it runs in this process and depends on flags shared by the whole
 * process, which it resets between rounds.
 */
#include "app/diag/crash.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/diag/anomaly.hpp"
#include "app/diag/session_log.hpp"
#include "app/testing/http_listener.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/threads.hpp"

extern char** environ;

namespace mirun::app {
namespace {

using Clock = std::chrono::steady_clock;

// Runs inside the child process the tests below start.
TEST(CrashChild, Run) {
    const char* mode = std::getenv("MIRUN_CRASH_CHILD");
    // In an ordinary run of the suite the variable is not set, so the deliberate crashes below
    // stay out of the parent process.
    if (!mode) GTEST_SKIP() << "only run as a child of the crash tests";
    install_crash_handlers();
    if (std::string(mode) == "segv") {
        // Address 8 lies in the unmapped first page, so the store raises SIGSEGV on this thread;
        // volatile keeps the compiler from dropping it. The thread name is what the FATAL line
        // must show.
        auto t = base::spawn_thread("compositor", [] { *reinterpret_cast<volatile int*>(uintptr_t{8}) = 1; });
        t->join();
    } else if (std::string(mode) == "unwalkable") {
#if defined(__x86_64__)
        // A fault with stack and frame pointers that lead nowhere, as after a stack overrun: the
        // unwinder itself faults on the way out of the handler.
        auto t = base::spawn_thread("encoder", [] {
            // Both pointers become 0x1000, then the store to address 8 faults. The handler can
            // still run because SA_ONSTACK moves it to the thread's alternate stack, and its FATAL
            // line goes out before backtrace() tries the bad frames.
            asm volatile("mov $0x1000, %%rsp\n\tmov $0x1000, %%rbp\n\tmovl $1, 0x8\n\t" ::: "memory");
        });
        t->join();
#endif
    } else {
        // Any other mode lands here; the parent passes "panic". The exception has to be dealt with
        // inside the spawned thread: if it reached std::terminate, the child would abort and the
        // second thread would not start.
        std::atomic<bool> other_ran{false};
        auto bad = base::spawn_thread("worker", [] { throw std::runtime_error("boom"); });
        bad->join();
        auto good = base::spawn_thread("other", [&] { other_ran = true; });
        good->join();
        // Neither text contains the other, so the parent's search for OTHER-RAN cannot match the
        // failure message.
        std::fprintf(stderr, other_ran ? "OTHER-RAN\n" : "OTHER-DID-NOT-RUN\n");
    }
}

// fatal_to_exit_s stays at -1 when no FATAL line was seen, which fails the 4.5 s lower bound
// instead of passing by accident.
struct ChildResult {
    std::string err;
    int status = 0;
    double fatal_to_exit_s = -1;
};

// Returns once the child's standard error has reached its end and the child has been reaped, so
// the status is final and nothing the child wrote is missed.
ChildResult run_child(const char* mode, const std::string& base_url) {
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::vector<std::string> env{std::string("MIRUN_CRASH_CHILD=") + mode, "MIRUN_SIGNAL_BASE=" + base_url};
    // The parent's own MIRUN_ variables are left out, so the two set above are the only ones the
    // child sees and neither can appear twice.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("MIRUN_")) env.emplace_back(*e);
    // These pointers lead into the strings held by env, so env must not grow or change from here
    // until the spawn.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=CrashChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent holds its own copy of the write end, read() never reports end of file and
    // the loop below would hang after the child's death.
    close(pipefd[1]);
    ChildResult r;
    std::optional<Clock::time_point> fatal_at;
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) {
        r.err.append(buf, static_cast<size_t>(n));
        // Searches all the text gathered so far, not just the new piece, so a marker split over
        // two reads is still found.
        if (!fatal_at && r.err.find("=== FATAL") != std::string::npos) fatal_at = Clock::now();
    }
    close(pipefd[0]);
    waitpid(pid, &r.status, 0);
    if (fatal_at) r.fatal_to_exit_s = std::chrono::duration<double>(Clock::now() - *fatal_at).count();
    return r;
}

// The child said `line` on its standard error and died of `sig`.
void expect_fatal_end(const ChildResult& r, const std::string& line, int sig) {
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    // WTERMSIG has a meaning only for a child killed by a signal, so this has to hold before the
    // next check.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), sig);
}

TEST(CrashReports, SegvOnCompositorReportsAndEndsTheProcessAfterAboutFiveSeconds) {
    testing::TempDataDir dir;
    testing::HttpListener listener;
    auto r = run_child("segv", listener.base_url());
    expect_fatal_end(r, "=== FATAL exception 0xc0000005 thread=compositor ===\n", SIGSEGV);
    // The handler waits 5 s for the report; a loaded machine may add a little.
    EXPECT_GE(r.fatal_to_exit_s, 4.5);
    // The upper bound is loose on purpose: it catches a handler that hangs, not a slow machine.
    EXPECT_LT(r.fatal_to_exit_s, 30.0);
    auto reqs = listener.wait_for(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/beta-log");
    auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["room"], "hw-debug");
    std::string log = body["log"];
    // The uploaded heading comes from the slot the handler filled, which lacks the closing "==="
    // of the stderr line; the reporter thread adds the newline.
    EXPECT_NE(log.find("💥 FATAL exception 0xc0000005 thread=compositor\n"), std::string::npos) << log;
    EXPECT_TRUE(log.starts_with("=== Mirun (アプリ版 v0.8.5) HW デバッグ自動報告 ===\n"));
}

TEST(CrashReports, FaultOnAStackThatCannotBeWalkedStillNamesItsThread) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the fault is staged with x86-64 registers";
#endif
    testing::TempDataDir dir;
    testing::HttpListener listener;
    // Neither the upload nor the 5 s delay is checked here: the unwinder may fault before the
    // handler wakes the reporter, so only the early stderr line and the signal are certain.
    expect_fatal_end(run_child("unwalkable", listener.base_url()),
                     "=== FATAL exception 0xc0000005 thread=encoder ===\n", SIGSEGV);
}

TEST(CrashReports, EscapedExceptionIsAPanicAndOtherThreadsGoOn) {
    testing::TempDataDir dir;
    testing::HttpListener listener;
    auto r = run_child("panic", listener.base_url());
    EXPECT_NE(r.err.find("thread 'worker' panicked: boom"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("OTHER-RAN"), std::string::npos) << r.err;
    // A panic on a spawned thread ends that thread alone, so the child finishes its test and exits
    // with 0.
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    auto reqs = listener.wait_for(1);
    ASSERT_EQ(reqs.size(), 1u);
    std::string log = nlohmann::json::parse(reqs[0].body)["log"];
    EXPECT_NE(log.find("💥 panic: thread 'worker' panicked: boom\n"), std::string::npos) << log;
}

TEST(CrashReports, SignalCodes) {
    EXPECT_EQ(exception_code_for_signal(SIGSEGV), 0xc0000005u);
    EXPECT_EQ(exception_code_for_signal(SIGILL), 0xc000001du);
    EXPECT_EQ(exception_code_for_signal(SIGFPE), 0xc0000094u);
    EXPECT_EQ(exception_code_for_signal(SIGBUS), 0xc0000006u);
    EXPECT_EQ(exception_code_for_signal(SIGABRT), 0xc0000409u);
}

TEST(AnomalyLog, SentOncePerSessionAndNeverWithoutAnAnomaly) {
    testing::HttpListener listener;
    base::env::set_value("MIRUN_SIGNAL_BASE", listener.base_url());
    base::Locked<SessionLog> session_log;
    reset_session_log();
    start_session_log(*session_log.lock(), "ABC234", "me");
    send_hw_anomaly_log(session_log, true);  // no anomaly: nothing
    hw_anomaly() = true;
    send_hw_anomaly_log(session_log, true);
    send_hw_anomaly_log(session_log, true);  // already sent this session
    auto reqs = listener.wait_for(1, std::chrono::seconds(2));
    ASSERT_EQ(reqs.size(), 1u);
    auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["room"], "ABC234");
    EXPECT_TRUE(std::string(body["log"]).starts_with("【HW異常検知・セッションログ自動送信】\n=== Mirun"));

    // The counts below hold only if this clears both flags: a leftover anomaly flag would make the
    // next call send, and a leftover sent flag would stop the deferred send.
    reset_session_log();
    send_hw_anomaly_log(session_log, true);
    hw_anomaly() = true;
    {
        auto held = session_log.lock();  // a stuck holder must not hang the sender
        const auto started = std::chrono::steady_clock::now();
        send_hw_anomaly_log(session_log, true);
        // The sender gives up on the lock after 2 s, so 4 s leaves some slack. The deferred thread
        // is still waiting for the lock, hence the count stays at one.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        EXPECT_EQ(listener.wait_for(2, std::chrono::seconds(1)).size(), 1u);
    }
    // ...and the log is not lost: it goes out once the holder lets go, once.
    EXPECT_EQ(listener.wait_for(2, std::chrono::seconds(3)).size(), 2u);
    // The deferred thread marked the session as sent, so this call adds no third request. That
    // thread holds a reference to session_log but releases the lock before uploading, so it is
    // done with the local once its request has arrived.
    send_hw_anomaly_log(session_log, true);
    EXPECT_EQ(listener.wait_for(3, std::chrono::seconds(1)).size(), 2u);
    base::env::unset_value("MIRUN_SIGNAL_BASE");
}

}  // namespace
}  // namespace mirun::app
