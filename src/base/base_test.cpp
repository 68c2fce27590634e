/*
 * Exercises the base utilities: environment switches, log filters, a poisoning lock, named
 * threads, channels, a counter to wait on, file reads and atomic writes, and the text and JSON
 * limits. Where a thread fills plain locals, the test joins it before reading them. File tests
 * work in a directory named after the process id, so parallel runs keep apart. Two of them fork,
 * to get a writer killed in mid-work or the id of a process that has ended. Variables and the
 * panic handler are process-wide, so tests that set them also undo that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/channel.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json_limits.hpp"
#include "base/locked.hpp"
#include "base/log.hpp"
#include "base/signalled_counter.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

using namespace mirun::base;

// Rows "00" and "0 " show that nothing is trimmed or parsed as a number: neither equals "0" byte
// for byte, so the flag stays on. The "\xff" row is not valid UTF-8, so value() gives nothing, and
// is_set is false although the variable exists.
TEST(Env, FlagRules) {
    struct Case { const char* value; bool flag; bool one; bool set; };
    const Case cases[] = {
        {nullptr, true, false, false}, {"", true, false, true}, {"0", false, false, true},
        {"1", true, true, true}, {"00", true, false, true}, {"0 ", true, false, true},
        {"false", true, false, true}, {"01", true, false, true}, {"\xff", true, false, false},
    };
    for (auto& c : cases) {
        // A null value stands for an unset variable, which must differ from "" for is_set. The
        // last argument of setenv overwrites what the row before left.
        if (c.value) setenv("MIRUN_TEST_SWITCH", c.value, 1); else unsetenv("MIRUN_TEST_SWITCH");
        EXPECT_EQ(env::flag("MIRUN_TEST_SWITCH"), c.flag) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(env::exactly_one("MIRUN_TEST_SWITCH"), c.one) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(env::is_set("MIRUN_TEST_SWITCH"), c.set) << (c.value ? c.value : "(unset)");
    }
    unsetenv("MIRUN_TEST_SWITCH");
}

TEST(Env, TrimRemovesUnicodeSpaceAtBothEnds) {
    // The three bytes of U+3000 and the space are skipped, so the result begins at byte 4; the tab
    // after B does not move its end past 5.
    EXPECT_EQ(env::trim_unicode_space("\xe3\x80\x80 B\t"), "B");
    // With nothing but space, begin runs to the end of the text and the result is the empty range
    // there.
    EXPECT_EQ(env::trim_unicode_space("\xe3\x80\x80"), "");
}

TEST(Log, FilterDirectivesMatchOnModuleBoundaries) {
    ASSERT_TRUE(log::set_filter("warn,mirun_app::net=debug"));
    EXPECT_TRUE(log::enabled(log::Level::debug, "mirun_app::net::session"));
    EXPECT_TRUE(log::enabled(log::Level::debug, "mirun_app::net"));
    // "network" begins with the letters of "net" but is another module, so it falls back to the
    // bare "warn" and debug stays off.
    EXPECT_FALSE(log::enabled(log::Level::debug, "mirun_app::network"));
    EXPECT_FALSE(log::enabled(log::Level::info, "mirun_app::compositor"));
    // An unknown level must fail the whole call and leave the filter set before in force, as the
    // next check shows.
    EXPECT_FALSE(log::set_filter("mirun_app=loud"));
    EXPECT_TRUE(log::enabled(log::Level::debug, "mirun_app::net::session"));  // unchanged
    setenv("MIRUN_LOG", "=nonsense", 1);
    log::init_from_env();
    // The earlier filter had "warn" as its default, so info being on here shows that a malformed
    // MIRUN_LOG replaced it with an info default.
    EXPECT_TRUE(log::enabled(log::Level::info, "anything"));
    EXPECT_FALSE(log::enabled(log::Level::debug, "anything"));
    unsetenv("MIRUN_LOG");
}

// The exception unwinds through the guard g, and that marks the cell. The throw then has to end
// inside spawn_thread, since an exception leaving a plain std::thread would terminate the process.
TEST(Locked, PanicWhileHeldPoisonsOnlyThatCell) {
    Locked<int> a(1), b(2);
    auto t = spawn_thread("poisoner", [&] {
        auto g = a.lock();
        *g = 5;
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_TRUE(a.is_poisoned());
    EXPECT_THROW(a.lock(), PoisonedError);
    // On a poisoned cell lock() throws, while try_lock() reports failure through its result.
    EXPECT_FALSE(a.try_lock());
    EXPECT_EQ(*b.lock(), 2);
}

// Readers ask about the poison without the lock while the holder's guard unwinds.
TEST(Locked, PoisonIsSeenByReadersOutsideTheLock) {
    Locked<int> cell(0);
    std::atomic<bool> started{false};
    std::vector<std::thread> readers;
    // The readers spin without ever locking, so the mutex cannot order their view of the mark; the
    // loops end only if is_poisoned() makes it visible by itself.
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!started) std::this_thread::yield();
            while (!cell.is_poisoned()) std::this_thread::yield();
        });
    std::thread holder([&] {
        started = true;
        // A plain std::thread has no handler around its body, so the throw must be caught here.
        // The guard lives inside the try block and is gone before the catch is entered.
        try {
            auto g = cell.lock();
            *g = 1;
            throw std::runtime_error("boom");
        } catch (const std::runtime_error&) {
        }
    });
    holder.join();
    for (auto& r : readers) r.join();
    EXPECT_THROW(cell.lock(), PoisonedError);
    cell.clear_poison();
    // Clearing the mark does not roll the value back: the 1 written before the throw is still
    // there.
    EXPECT_EQ(*cell.lock(), 1);
}

TEST(Threads, EscapedExceptionBecomesPanicAndOthersGoOn) {
    std::string seen_thread, seen_info;
    // The handler writes to locals of this test by reference, so it has to be taken off before
    // they go out of scope. Joining the failing thread first makes sure it has already been
    // called.
    set_panic_handler([&](std::string_view t, std::string_view i) { seen_thread = t; seen_info = i; });
    std::atomic<bool> other_ran{false};
    // The name has 20 characters, more than the 15 that Linux keeps for a thread, so the full name
    // in the message must come from elsewhere.
    auto bad = spawn_thread("compositor-long-name", [] { throw std::runtime_error("bad frame"); });
    auto good = spawn_thread("worker", [&] { other_ran = true; });
    bad->join();
    good->join();
    set_panic_handler(nullptr);
    EXPECT_EQ(seen_thread, "compositor-long-name");
    EXPECT_EQ(seen_info, "thread 'compositor-long-name' panicked: bad frame");
    EXPECT_TRUE(other_ran);
    // A thread that ended by an exception must leave the live count too, not just one that
    // returned.
    EXPECT_EQ(live_thread_count("compositor-long-name"), 0u);
}

TEST(Threads, SpawnedThreadsHaveAnAltStackAndASignalSafeName) {
    bool alt = false;
    std::string name;
    auto t = spawn_thread("a-rather-long-thread-name", [&] {
        stack_t ss{};
        // With a null first argument sigaltstack only reports the current setting. It has to be
        // asked on the spawned thread, because each thread has its own alternate stack, and
        // SS_DISABLE means there is none.
        alt = sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE) && ss.ss_size > 0;
        name = current_thread_name_signal_safe();
    });
    t->join();
    EXPECT_TRUE(alt);
    EXPECT_EQ(name, "a-rather-long-thread-name");
}

TEST(Channel, DrainsAfterLastSenderAndClosesThen) {
    auto [tx, rx] = make_channel<int>();
    // Moving tx leaves this thread's copy empty, so the closure holds the only counted sender.
    // When the thread ends, its destruction closes the channel; a sender kept here would make the
    // loop below block for good after the last value.
    std::thread producer([tx = std::move(tx)] { for (int i = 0; i < 1000; ++i) tx.send(i); });
    producer.join();
    int n = 0;
    while (auto v = rx.recv()) EXPECT_EQ(*v, n++);
    // The loop tests the optional, not the number, so the value 0 does not end it; n reaches 1000
    // only if every value came in order.
    EXPECT_EQ(n, 1000);
    EXPECT_TRUE(rx.is_finished());
}

// Each waiter sees every advance of another thread, and one whose count stays put gives up at its
// deadline.
TEST(SignalledCounter, WaitersSeeEachAdvanceAndGiveUpAtTheirDeadline) {
    SignalledCounter c;
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
    // The count is 0, not past 0, so this wait must run out its 20 ms and return false.
    EXPECT_FALSE(c.wait_past(0, soon()));
    std::atomic<uint64_t> acknowledged{0};
    std::thread waiter([&] {
        // Reloading the count after each wait gives the next value to get past; the loop ends once
        // 200 has been seen.
        for (uint64_t seen = 0; seen < 200; seen = c.load()) {
            // The deadline is far off so that a slow machine does not fail the test, while a lost
            // wake-up still shows as a false result.
            EXPECT_TRUE(c.wait_past(seen, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
            acknowledged.store(c.load());
        }
    });
    // The two threads go in lockstep: advance i + 1 waits until i is acknowledged, so the waiter
    // meets each step singly and cannot skip over a missed wake-up.
    for (uint64_t i = 1; i <= 200; ++i) {
        c.advance();
        while (acknowledged.load() < i) std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(c.load(), 200u);
    EXPECT_FALSE(c.wait_past(200, soon()));
    // 200 is already past 199, so no further advance is needed for this to succeed.
    EXPECT_TRUE(c.wait_past(199, soon()));
}

// A receiver that takes its hook off (an event loop about to go, with the executor the hook holds)
// must find it neither running nor kept by a sender, after a send and after the last sender left.
TEST(Channel, HookTakenOffIsNeitherRunningNorHeldBySender) {
    // The hook has two callers, send() and the release of the last sender, and both must keep the
    // promise set_notify makes.
    for (const bool last_sender_leaves : {false, true}) {
        auto [tx, rx] = make_channel<int>();
        std::promise<void> entered, go;
        auto token = std::make_shared<int>(0);
        // The weak pointer watches the hook's capture without keeping it alive, so expired() tells
        // when the last copy of the hook is destroyed.
        std::weak_ptr<int> held = token;
        std::atomic<bool> running{false};
        std::atomic<int> calls{0};
        // The first call stays in the hook until told to go; the sender's end may call it again.
        rx.set_notify([token, &entered, released = go.get_future().share(), &running, &calls] {
            running = true;
            // Only the first call may block and set the promise: set_value throws a second time,
            // and after send() the closure's own end can call the hook again.
            if (calls++ == 0) {
                entered.set_value();
                released.wait();
            }
            running = false;
        });
        // From here on the hook's capture is the only owner of the token.
        token.reset();
        std::thread sender([tx = std::move(tx), last_sender_leaves]() mutable {
            if (last_sender_leaves)
                tx = {};
            else
                tx.send(1);
        });
        // The removal must start while the hook is running, or the test would prove nothing.
        entered.get_future().wait();
        // Both start as true, so the checks pass only if the remover has stored false.
        bool running_after = true, held_after = true;
        std::thread remover([&] {
            // The sender runs the hook under the channel's mutex and set_notify needs the same
            // mutex, so this call waits until the hook is done, then destroys it before returning.
            rx.set_notify(nullptr);
            running_after = running;
            held_after = !held.expired();
        });
        // Time for a remover that does not wait for the hook to get past it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        go.set_value();
        remover.join();
        sender.join();
        EXPECT_FALSE(running_after) << "last sender leaves: " << last_sender_leaves;
        EXPECT_FALSE(held_after) << "last sender leaves: " << last_sender_leaves;
    }
}

TEST(Files, AtomicWriteNeverLeavesTornFile) {
    auto dir = std::filesystem::temp_directory_path() / ("mirun-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / "settings.json";
    // Different letters and lengths make a truncated or mixed file equal to neither text.
    std::string big_a(200000, 'a'), big_b(300000, 'b');
    pid_t child = fork();
    if (child == 0) {
        for (;;) {
            (void)write_file_atomic(path, big_a);
            (void)write_file_atomic(path, big_b);
        }
    }
    // Let the writer finish at least one whole file first: a loaded machine may not schedule it soon.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // More time for rewrites, so that the kill is likely to land in the middle of replacing an
    // existing file.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // SIGKILL cannot be handled, so the child gets no chance to tidy up its temporary file.
    kill(child, SIGKILL);
    int status;
    // Reaping the child comes before the sweep: until then its process id still belongs to a
    // zombie.
    waitpid(child, &status, 0);
    auto content = read_file(path);
    // The outer result tells of a read error, the inner optional of a missing file; both must hold
    // before the text is compared.
    ASSERT_TRUE(content && *content);
    EXPECT_TRUE(**content == big_a || **content == big_b) << "size " << (*content)->size();
    // Whatever temporary file the kill left goes in the sweep at the next start.
    remove_stale_temp_files(dir);
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"settings.json"});
    std::filesystem::remove_all(dir);
    // The directory is gone by now, and a missing file is still a success with nothing in it, not
    // an error.
    auto missing = read_file(dir / "nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST(Files, SweepTakesOnlyTemporaryFilesOfDeadWriters) {
    auto dir = std::filesystem::temp_directory_path() / ("mirun-sweep-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    pid_t child = fork();
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // process.
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    // Three kinds of writer: an ended and reaped child, the running parent, and this process.
    const std::string dead = std::to_string(child), live = std::to_string(getppid()), own = std::to_string(getpid());
    // Only names shaped as a dot, a name, ".tmp.", a process id, a dot and a number may go, and
    // only when that process has ended. The later rows each break one part: no leading dot, no
    // name, a counter that is not a number or is absent, a negative id, or text after the counter.
    struct Case {
        std::string name;
        bool removed;
    } cases[] = {
        {".entry.json.tmp." + dead + ".0", true},
        {".registry.tsv.tmp." + dead + ".17", true},
        {".entry.json.tmp." + live + ".0", false},
        {".entry.json.tmp." + own + ".0", false},  // this process may be writing it right now
        {"entry.json", false},
        {"entry.json.tmp." + dead + ".0", false},
        {".tmp." + dead + ".0", false},
        {".entry.json.tmp." + dead + ".x", false},
        {".entry.json.tmp." + dead, false},
        {".entry.json.tmp.-" + dead + ".0", false},
        {".notes.tmp." + dead + ".0.txt", false},
    };
    for (const auto& c : cases) ASSERT_TRUE(write_file_atomic(dir / c.name, "x"));
    // The name fits the pattern, but a directory must be neither removed nor counted.
    std::filesystem::create_directory(dir / (".folder.tmp." + dead + ".0"));
    EXPECT_EQ(remove_stale_temp_files(dir), 2u);
    for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(dir / c.name), c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / (".folder.tmp." + dead + ".0")));
    EXPECT_EQ(remove_stale_temp_files(dir / "missing"), 0u);
    std::filesystem::remove_all(dir);
}

TEST(Files, ReadRefusesWhatIsNoRegularFileOrTooLargeBeforeReading) {
    auto dir = std::filesystem::temp_directory_path() / ("mirun-read-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // opening it blocking would wait for a writer
    ASSERT_TRUE(write_file_atomic(dir / "ten", "0123456789"));
    // The limit is inclusive: ten bytes pass at 10 and fail at 9. The folder and the pipe get
    // SIZE_MAX, so they can only be refused for their kind, not their size.
    struct Case {
        const char* name;
        size_t limit;
        std::optional<std::string> text;  // nothing: an error
    } cases[] = {
        {"ten", 10, "0123456789"}, {"ten", 9, std::nullopt}, {"folder", SIZE_MAX, std::nullopt},
        {"pipe", SIZE_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = read_file(dir / c.name, c.limit);
        ASSERT_EQ(r.has_value(), c.text.has_value()) << c.name << " " << c.limit;
        if (r) {
            EXPECT_EQ(*r, c.text);
        }
    }
    EXPECT_EQ(read_file(dir / "ten", 9).error(), "read " + (dir / "ten").string() + ": larger than 9 bytes");
    std::filesystem::remove_all(dir);
}

// A link to a link, relative both times: the write lands in the last target, beside which its
// temporary file was made, and both links stay; a kept copy lies beside the first link, and the
// target stays where it is.
TEST(Files, WritesGoThroughSymbolicLinksToTheirTarget) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("mirun-link-" + std::to_string(getpid()));
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "synced");
    ASSERT_TRUE(write_file_atomic(dir / "synced" / "real.json", "old"));
    fs::create_symlink("synced/real.json", dir / "synced-link");
    // Relative targets start from the directory of the link itself, so this one leads from data/
    // up to synced-link and on to synced/real.json.
    fs::create_symlink("../synced-link", dir / "data" / "file.json");
    ASSERT_TRUE(write_file_atomic(dir / "data" / "file.json", "new"));
    // Renaming a temporary file over the link's own path would have put a regular file in its
    // place.
    EXPECT_TRUE(fs::is_symlink(dir / "data" / "file.json"));
    EXPECT_TRUE(fs::is_symlink(dir / "synced-link"));
    EXPECT_EQ(read_file(dir / "synced" / "real.json").value(), "new");
    // One entry means that only real.json is there, with no temporary file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "synced"), {}), 1);
    ASSERT_TRUE(keep_as_backup(dir / "data" / "file.json", std::nullopt));
    // The backup is named after the link and placed in data/, but holds the text of the target.
    EXPECT_EQ(read_file(dir / "data" / "file.json.bak").value(), "new");
    EXPECT_EQ(read_file(dir / "synced" / "real.json").value(), "new");
    ASSERT_TRUE(write_file_atomic(dir / "data" / "file.json", "again"));
    EXPECT_TRUE(fs::is_symlink(dir / "data" / "file.json"));
    EXPECT_EQ(read_file(dir / "synced" / "real.json").value(), "again");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "synced"), {}), 1);
    // A link to nothing makes nothing.
    fs::create_symlink("../synced/none.json", dir / "data" / "dangling.json");
    EXPECT_FALSE(write_file_atomic(dir / "data" / "dangling.json", "x"));
    EXPECT_FALSE(fs::exists(dir / "synced" / "none.json"));
    fs::remove_all(dir);
}

TEST(Text, EchoesKeepAShortPrefixOfWholeCodePoints) {
    const std::string kana = "あ";  // three bytes
    std::string at_limit;
    // The limit counts code points, not bytes: this text is three times kEchoCodePoints bytes long
    // and still comes back whole.
    for (size_t i = 0; i < kEchoCodePoints; ++i) at_limit += kana;
    EXPECT_EQ(echo_prefix(at_limit), at_limit);
    // A single code point over the limit is enough to cut the text and add the ellipsis.
    EXPECT_EQ(echo_prefix(at_limit + "x"), at_limit + "…");
    EXPECT_EQ(echo_prefix(std::string(10u << 20, 'a')), std::string(kEchoCodePoints, 'a') + "…");
    EXPECT_EQ(echo_prefix(""), "");
    EXPECT_EQ(code_points(at_limit), kEchoCodePoints);
    EXPECT_EQ(code_points("a\xe3\x81"), 2u);  // a cut sequence counts once
}

TEST(JsonLimits, NestingIsCountedOutsideStringsOnly) {
    auto nested = [](size_t n, char open, char close) {
        return std::string(n, open) + std::string(n, close);
    };
    // Brackets inside strings do not count, even after an escaped quote, which leaves the string
    // open. Closers with no opener must not upset the count for the three levels that follow.
    struct Case { std::string text; bool within; };
    const Case cases[] = {
        {nested(kMaxJsonDepth, '[', ']'), true},
        {nested(kMaxJsonDepth + 1, '[', ']'), false},
        {"{\"a\":" + nested(150000, '[', ']') + ",\"b\":1}", false},
        {"\"" + std::string(1000, '[') + "\"", true},
        {"[\"\\\"[[[[\"]", true},
        {"]]]]" + nested(3, '{', '}'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(json_nesting_within(c.text), c.within) << c.text.substr(0, 40);
    // Three levels exceed a limit of 2 even though they are never closed.
    EXPECT_FALSE(json_nesting_within("[[[", 2));
}
