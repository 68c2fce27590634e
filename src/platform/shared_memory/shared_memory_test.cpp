#include "platform/shared_memory/shared_memory.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "platform/shared_memory/test_namespace.hpp"

namespace mirun::platform::shm {
namespace {

std::string block_file(std::string_view name) { return object_name(name).substr(1); }
std::string semaphore_file(std::string_view name) { return "sem." + object_name(name).substr(1); }

// Runs `body` in a child process that reports when it is ready and then waits to be killed.
pid_t child_holding(const std::function<void()>& body) {
    int up[2];
    EXPECT_EQ(pipe(up), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        char ready = 'r';
        (void)!write(up[1], &ready, 1);
        for (;;) pause();
    }
    close(up[1]);
    char ready = 0;
    EXPECT_EQ(read(up[0], &ready, 1), 1);
    close(up[0]);
    return pid;
}

TEST(SharedMemory, ObjectsLeftByAKilledProcessGoInTheSweepWhileHeldOnesStay) {
    TestNamespace ns;
    auto shared = SharedMemoryBlock::create("Shared", 64);
    auto mine = SharedMemoryBlock::create("Mine", 64);
    auto live_sem = NamedSemaphore::create("Mine_Count_Semaphore", 0);
    ASSERT_TRUE(shared && mine && live_sem);
    pid_t child = child_holding([] {
        // Kept open until the kill: nothing runs a destructor.
        static auto killed = SharedMemoryBlock::create("Killed", 4096);
        static auto also_shared = SharedMemoryBlock::open_existing("Shared");
        static auto sem = NamedSemaphore::create("Killed_Count_Semaphore", 0);
        static auto opened = NamedSemaphore::open("Mine_Count_Semaphore");
    });
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::vector<std::string> before{block_file("Killed"), block_file("Mine"), block_file("Shared"),
                                    semaphore_file("Killed_Count_Semaphore"), semaphore_file("Mine_Count_Semaphore")};
    std::sort(before.begin(), before.end());
    ASSERT_EQ(ns.objects(), before);

    EXPECT_EQ(remove_orphaned_objects(), 2u);
    std::vector<std::string> after{block_file("Mine"), block_file("Shared"), semaphore_file("Mine_Count_Semaphore")};
    std::sort(after.begin(), after.end());
    EXPECT_EQ(ns.objects(), after);
    EXPECT_TRUE(SharedMemoryBlock::open_existing("Shared"));
    EXPECT_TRUE(NamedSemaphore::open("Mine_Count_Semaphore"));
    EXPECT_EQ(remove_orphaned_objects(), 0u);
}

TEST(SharedMemory, AnEndingProcessLetsGoOfWhatIsStillOpenButNotOfWhatOthersHold) {
    TestNamespace ns;
    auto shared = SharedMemoryBlock::create("Shared", 64);
    ASSERT_TRUE(shared);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // As a detached thread would: open at the end, never closed.
        new auto(SharedMemoryBlock::create("Leaked", 4096));
        new auto(SharedMemoryBlock::open_existing("Shared"));
        new auto(NamedSemaphore::create("Leaked_Count_Semaphore", 0));
        release_held_objects();
        // A thread still running makes a name after the release: it must not outlive the process.
        const bool refused = !SharedMemoryBlock::create("Late", 4096) && !NamedSemaphore::create("Late_Count_Semaphore", 0);
        _exit(refused ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ns.objects(), std::vector<std::string>{block_file("Shared")});
    EXPECT_TRUE(read_block("Shared", 4));
}

// A holder reading the mapping while another cuts the block short gets a failed copy or read, not a
// bus error; what is left of the block still copies.
TEST(SharedMemory, AMappedCopyOfABlockCutShortFailsInsteadOfFaulting) {
    TestNamespace ns;
    auto block = SharedMemoryBlock::create("Cut", 64 * 1024);
    ASSERT_TRUE(block);
    auto reader = SharedMemoryBlock::open_existing("Cut");
    ASSERT_TRUE(reader);
    std::memset(block->data(), 7, 64 * 1024);
    std::vector<uint8_t> out(64 * 1024);
    ASSERT_TRUE(reader->copy_mapped(0, out));
    EXPECT_EQ(out[64 * 1024 - 1], 7);
    EXPECT_FALSE(reader->copy_mapped(1, out)) << "past the mapping";
    ASSERT_EQ(truncate(("/dev/shm/" + block_file("Cut")).c_str(), 4096), 0);
    EXPECT_FALSE(reader->copy_mapped(0, out));
    EXPECT_TRUE(reader->copy_mapped(0, std::span(out).first(4096)));
    EXPECT_EQ(out[4095], 7);
    // A read that touches one byte a page, as a picture sampled where it lies does.
    volatile size_t pages = 0;  // as far as it got when the read was cut off
    const auto each_page = [&](const uint8_t* p) {
        for (size_t at = 0; at < 64 * 1024; at += 4096) pages = pages + (p[at] == 7);
    };
    EXPECT_FALSE(reader->read_mapped(0, 64 * 1024, each_page));
    EXPECT_EQ(pages, 1u) << "it stopped at the first page cut away";
    pages = 0;
    EXPECT_FALSE(reader->read_mapped(1, 64 * 1024, each_page)) << "past the mapping";
    EXPECT_EQ(pages, 0u);
    // Drawn in place, as a sender draws its picture: what is left is written, past the cut it
    // stops instead of faulting.
    EXPECT_TRUE(block->write_mapped(0, 4096, [](uint8_t* p) { std::memset(p, 9, 4096); }));
    ASSERT_TRUE(reader->copy_mapped(0, std::span(out).first(4096)));
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[4095], 9);
    EXPECT_FALSE(block->write_mapped(0, 64 * 1024, [](uint8_t* p) { std::memset(p, 5, 64 * 1024); }));
    EXPECT_FALSE(block->write_mapped(1, 64 * 1024, [](uint8_t*) {})) << "past the mapping";
}

}  // namespace
}  // namespace mirun::platform::shm
