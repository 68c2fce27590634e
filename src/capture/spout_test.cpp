#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "capture/sender_fit.hpp"
#include "capture/spout.hpp"
#include "capture/spout_sender.hpp"
#include "platform/shared_memory/test_namespace.hpp"

namespace mirun::capture {
namespace {

std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint8_t seed) {
    std::vector<uint8_t> p(size_t{w} * h * 4);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + seed);
    return p;
}

// A sender in another process: registers, writes a frame, reports ready, then waits for 'q'
// (clean exit) or is killed.
struct ChildSender {
    pid_t pid = -1;
    int cmd = -1;
    ChildSender(const std::string& name, uint32_t w, uint32_t h, uint8_t seed) {
        int up[2], down[2];
        EXPECT_EQ(pipe(up), 0);
        EXPECT_EQ(pipe(down), 0);
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            int rc = 1;
            {
                auto sender = create_spout_sender(name, w, h);
                if (sender && upload_spout_frame(*sender, pattern(w, h, seed))) {
                    char ok = 'r';
                    (void)!write(up[1], &ok, 1);
                    char c = 0;
                    (void)!read(down[0], &c, 1);
                    rc = 0;
                }
            }
            _exit(rc);
        }
        close(up[1]);
        close(down[0]);
        cmd = down[1];
        char ready = 0;
        EXPECT_EQ(read(up[0], &ready, 1), 1);
        close(up[0]);
    }
    int quit() {
        char q = 'q';
        (void)!write(cmd, &q, 1);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    void kill_hard() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~ChildSender() {
        if (pid > 0) kill_hard();
        close(cmd);
    }
};

class Spout : public ::testing::Test {
protected:
    platform::shm::TestNamespace ns;
};

TEST_F(Spout, AnotherProcessListsAndReadsTheSenderUntilItExits) {
    // A receiving program keeps the active-sender block open; without one it vanishes at once.
    auto active_holder = create_shared_memory(kActiveSenderBlock, 256);
    ChildSender child("Cam A", 64, 32, 3);
    EXPECT_EQ(list_spout_senders(), std::vector<std::string>{"Cam A"});
    auto info = read_sender_info("Cam A");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 64u);
    EXPECT_EQ(info->height, 32u);
    EXPECT_EQ(info->format, 87u);
    auto frame = grab_to_staging(*info);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->data, pattern(64, 32, 3));
    auto active = read_shared_memory_block(kActiveSenderBlock, 256);
    ASSERT_TRUE(active);
    EXPECT_EQ(sender_name_from_bytes(*active), "Cam A");

    EXPECT_EQ(child.quit(), 0);
    EXPECT_TRUE(list_spout_senders().empty());
    EXPECT_FALSE(read_sender_info("Cam A"));
}

TEST_F(Spout, KilledSenderLeavesADeadSlotThatAFullListReuses) {
    ChildSender child("Cam A", 16, 16, 1);
    std::vector<SpoutSender> live;
    for (int i = 0; i < 9; ++i) {
        auto s = create_spout_sender("Live " + std::to_string(i), 8, 8);
        ASSERT_TRUE(s) << s.error();
        live.push_back(std::move(*s));
    }
    child.kill_hard();
    // The slot survives the kill, but its description went with the process.
    EXPECT_EQ(list_spout_senders().front(), "Cam A");
    EXPECT_FALSE(read_sender_info("Cam A"));

    base::log::Capture logs;
    auto b = create_spout_sender("Cam B", 8, 8);
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(logs.contains("SpoutSenderNames が満杯 → 本体の無い残骸の枠を再利用 stale=Cam A"));
    EXPECT_EQ(list_spout_senders().front(), "Cam B");

    auto refused = create_spout_sender("Cam C", 8, 8);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "SpoutSenderNames に空きスロットなし");
}

TEST_F(Spout, FullListKeepsALiveSenderWhoseNameIsNotUtf8) {
    std::vector<SpoutSender> live;
    std::string latin1 = "Caf\xe9";
    for (int i = 0; i < 10; ++i) {
        auto s = create_spout_sender(i == 0 ? latin1 : "Live " + std::to_string(i), 8, 8);
        ASSERT_TRUE(s) << s.error();
        live.push_back(std::move(*s));
    }
    auto refused = register_sender("Other", 1, 8, 8, 87);
    ASSERT_FALSE(refused);
    EXPECT_EQ(list_spout_senders().front(), "Caf\u00e9");
}

TEST_F(Spout, ListSkipsBlankAndRepeatedNamesAndReadsLatin1) {
    auto list = create_shared_memory(kSenderNamesBlock, kSenderNamesBytes);
    ASSERT_TRUE(list);
    auto put = [&](size_t slot, std::string_view bytes) { std::memcpy(list->data() + slot * 256, bytes.data(), bytes.size()); };
    put(0, "A");
    put(1, " A");
    put(2, "A");
    put(3, "   ");
    put(5, "\xe9t\xe9");
    std::memset(list->data() + 9 * 256, 'z', 256);
    auto names = list_spout_senders();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "A");
    EXPECT_EQ(names[1], " A");
    EXPECT_EQ(names[2], "\u00e9t\u00e9");
    EXPECT_EQ(names[3], std::string(256, 'z'));
}

TEST_F(Spout, RegistrationRules) {
    EXPECT_TRUE(register_sender(std::string(255, 'n'), 5, 8, 8, 87));
    auto long_name = register_sender(std::string(256, 'n'), 5, 8, 8, 87);
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error(), "sender 名が不正");
    EXPECT_EQ(register_sender(std::string("a\0b", 3), 5, 8, 8, 87).error(), "invalid map name");

    // Descriptions with an out-of-range size are not senders.
    for (uint32_t w : {0u, 16385u}) {
        auto r = register_sender("Odd", 7, w, 8, 87);
        ASSERT_TRUE(r);
        EXPECT_FALSE(read_sender_info("Odd")) << w;
    }

    // The active name stays with whoever took it first while the block lives.
    auto active_holder = create_shared_memory(kActiveSenderBlock, 256);
    auto first = register_sender("First", 9, 8, 8, 87);
    auto second = register_sender("Second", 10, 8, 8, 87);
    EXPECT_EQ(sender_name_from_bytes(*read_shared_memory_block(kActiveSenderBlock, 256)), "First");
}

TEST_F(Spout, SameNameTwiceTakesOneSlotAndTheFirstDropLeavesTheNewcomerListed) {
    base::log::Capture logs;
    auto one = register_sender("Twin", 111, 8, 8, 87);
    auto two = register_sender("Twin", 222, 8, 8, 87);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(list_spout_senders(), std::vector<std::string>{"Twin"});
    EXPECT_EQ(read_sender_info("Twin")->share_handle, 222u);
    { auto gone = std::move(*one); }
    EXPECT_TRUE(logs.contains("spout sender 登録解除スキップ（同名で再登録済み） name=Twin"));
    EXPECT_EQ(list_spout_senders(), std::vector<std::string>{"Twin"});
}

TEST_F(Spout, UploadChecksTheFrameSize) {
    auto s = create_spout_sender("Sized", 4, 2);
    ASSERT_TRUE(s);
    auto bad = upload_spout_frame(*s, std::vector<uint8_t>(4 * 2 * 4 - 1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "frame size mismatch: 31 != 32");
}

// The sender owns the block and may rewrite its header or shrink it under a reader at any time,
// whether the reader copies through the descriptor or out of its mapping.
TEST_F(Spout, AReaderSurvivesAHeaderRewriteAndATruncatedBlock) {
    for (auto through : {SpoutTexture::ReadThrough::descriptor, SpoutTexture::ReadThrough::mapping}) {
        SCOPED_TRACE(through == SpoutTexture::ReadThrough::mapping ? "mapping" : "descriptor");
        const auto read = [&](const std::optional<SpoutTexture>& t) {
            return t->read({kMaxSenderSide, kMaxSenderSide}, {}, through);
        };
        auto tex = SpoutTexture::create(64, 64, base::kFormatBgra);
        ASSERT_TRUE(tex) << tex.error();
        auto reader = SpoutTexture::open(tex->handle());
        ASSERT_TRUE(reader);
        auto sender_view = platform::shm::SharedMemoryBlock::open_existing(spout_texture_block_name(tex->handle()));
        ASSERT_TRUE(sender_view);
        const auto put = [&](size_t at, uint32_t v) { std::memcpy(sender_view->data() + at, &v, 4); };
        ASSERT_TRUE(read(reader));

        put(4, 4096);
        put(8, 4096);
        auto big = read(reader);
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error(), "shared texture 4096x4096 no longer fits its block");
        put(4, 64);
        put(8, 64);
        ASSERT_TRUE(read(reader));

        std::string path;
        for (const auto& n : ns.objects())
            if (n.find("SpoutTexture") != std::string::npos) path = "/dev/shm/" + n;
        ASSERT_FALSE(path.empty());
        const size_t whole = sender_view->size();
        for (size_t cut : {size_t{100}, size_t{8}, whole - 1}) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
            EXPECT_FALSE(read(reader));
            EXPECT_EQ(reader->width(), cut >= 8 ? 64u : 0u);
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(whole)), 0);
            put(0, 0x5854'524d);  // a block grown back reads as zeros until the sender writes again
            put(4, 64);
            put(8, 64);
            auto again = read(reader);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(again->width, 64u);
        }
    }
}

// A picture larger than the layer's bound is sampled where it lies, through the mapping, into a
// picture of the bound's size: the same as the whole picture copied and then reduced. A picture
// whose write was under way as it was sampled is read again at the next look.
TEST_F(Spout, APictureLargerThanTheFitIsSampledWhereItLiesAndReadAgainWhenAWriteOverlapped) {
    auto sender = create_spout_sender("Big", 512, 256);
    ASSERT_TRUE(sender) << sender.error();
    const auto picture = pattern(512, 256, 3);
    ASSERT_TRUE(upload_spout_frame(*sender, picture));
    auto info = read_sender_info("Big");
    ASSERT_TRUE(info);
    auto reduction = PictureReduction::to_fit(512, 256, 100, 100);
    ASSERT_TRUE(reduction);
    std::vector<uint8_t> expected(size_t{reduction->width()} * reduction->height() * 4);
    reduction->apply(picture.data(), expected.data());
    const PictureBound fit{100, 100};
    auto texture = SpoutTexture::open(info->share_handle);
    ASSERT_TRUE(texture);
    for (auto through : {SpoutTexture::ReadThrough::descriptor, SpoutTexture::ReadThrough::mapping}) {
        auto f = texture->read(kLayerPictureBound, std::vector<uint8_t>(1 << 20, 9), through, fit);
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(std::pair(f->width, f->height), std::pair(100u, 50u));
        EXPECT_EQ(f->data, expected);
    }
    auto whole = texture->read(kLayerPictureBound, {}, SpoutTexture::ReadThrough::mapping, {512, 256});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data, picture) << "a picture within the bound is copied as it is";

    SpoutPictureReader reader;
    auto f = reader.grab(*info, {}, kLayerPictureBound, fit);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->data, expected);
    EXPECT_TRUE(reader.unchanged(*info));
    // A writer midway: its count is odd while it writes.
    auto view = platform::shm::SharedMemoryBlock::open_existing(spout_texture_block_name(info->share_handle));
    ASSERT_TRUE(view);
    uint32_t writes = 0;
    std::memcpy(&writes, view->data() + 16, 4);
    const uint32_t midway = writes + 1;
    std::memcpy(view->data() + 16, &midway, 4);
    EXPECT_FALSE(reader.unchanged(*info));
    ASSERT_TRUE(reader.grab(*info, {}, kLayerPictureBound, fit));
    EXPECT_FALSE(reader.unchanged(*info)) << "what was sampled during a write is no picture to keep";
    ASSERT_TRUE(upload_spout_frame(*sender, pattern(512, 256, 4)));
    f = reader.grab(*info, {}, kLayerPictureBound, fit);
    ASSERT_TRUE(f);
    EXPECT_NE(f->data, expected);
    EXPECT_TRUE(reader.unchanged(*info));
}

// A picture read before is brought up to date where it lies: the rows a write changed, and only
// they, are copied and named, picture after picture; a picture of another size, one the layer
// takes reduced, or one no earlier read made is left for a fresh read.
TEST_F(Spout, AKeptPictureIsRewrittenWhereTheSendersPictureChanged) {
    constexpr uint32_t W = 40, H = 30;
    auto sender = create_spout_sender("Kept", W, H);
    ASSERT_TRUE(sender) << sender.error();
    auto picture = pattern(W, H, 1);
    ASSERT_TRUE(upload_spout_frame(*sender, picture));
    auto info = read_sender_info("Kept");
    ASSERT_TRUE(info);
    SpoutPictureReader reader;
    auto kept = reader.grab(*info);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_NE(kept->change.serial, 0u);
    EXPECT_EQ(kept->change.previous, 0u) << "a fresh read follows no picture";
    const auto row = [&](uint32_t y) { return picture.begin() + std::ptrdiff_t{y} * W * 4; };
    struct Step {
        std::vector<uint32_t> rows;  // rows the sender rewrites
        base::RowSpan changed;
    };
    for (const Step& step :
         {Step{{3, 4, 5}, {3, 6}}, Step{{}, {}}, Step{{0, 29}, {0, 30}}, Step{{17}, {17, 18}}}) {
        SCOPED_TRACE(testing::Message() << "rows from " << step.changed.first);
        for (uint32_t y : step.rows)
            std::fill(row(y), row(y + 1), static_cast<uint8_t>(y * 3 + kept->change.serial));
        ASSERT_TRUE(upload_spout_frame(*sender, picture));
        const auto before = kept->change;
        const auto done = reader.refresh(*info, *kept);
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(*done);
        EXPECT_EQ(kept->data, picture);
        EXPECT_EQ(kept->change.since(before.serial), step.changed);
        EXPECT_TRUE(reader.unchanged(*info));
    }
    // Not this picture's storage, or taken reduced: untouched, for a fresh read.
    base::VideoFrame other{std::vector<uint8_t>(size_t{W} * 20 * 4, 7), W, 20, base::kFormatBgra};
    other.change = base::PictureChange::fresh(20);
    base::VideoFrame untracked = *kept;
    untracked.change = {};
    auto reduced = *kept;
    for (auto* f : {&other, &untracked, &reduced}) {
        const auto was = *f;
        const auto done = reader.refresh(*info, *f, kLayerPictureBound,
                                         f == &reduced ? PictureBound{20, 20} : PictureBound{});
        ASSERT_TRUE(done);
        EXPECT_FALSE(*done);
        EXPECT_EQ(f->data, was.data);
        EXPECT_EQ(f->change.serial, was.change.serial);
    }
}

// Any local process may open the sender's block: holding the lock that lies in it costs the writer
// nothing (it never takes it, so never waits or touches it), and a block cut short under it costs
// no crash: the next frame lands whole for every reader.
TEST_F(Spout, AWriterNeitherWaitsOnAnotherProcessNorFaultsOnACutBlock) {
    auto tex = SpoutTexture::create(64, 64, base::kFormatBgra);
    ASSERT_TRUE(tex) << tex.error();
    auto view = platform::shm::SharedMemoryBlock::open_existing(spout_texture_block_name(tex->handle()));
    ASSERT_TRUE(view);
    constexpr size_t kLockAt = 64, kLockBytes = platform::shm::SharedMutex::kBytes;  // its place in the block
    int held[2], quit[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(quit), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        auto mine = platform::shm::SharedMemoryBlock::open_existing(spout_texture_block_name(tex->handle()));
        char ok = mine && platform::shm::SharedMutex::lock(mine->data() + kLockAt, 1000) ? 'h' : 'x';
        (void)!write(held[1], &ok, 1);
        (void)!read(quit[0], &ok, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(held[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'h');
    std::vector<uint8_t> lock_before(kLockBytes), lock_after(kLockBytes);
    ASSERT_TRUE(view->copy_out(kLockAt, lock_before));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(tex->write(pattern(64, 64, uint8_t(i))));
    ASSERT_TRUE(view->copy_out(kLockAt, lock_after));
    EXPECT_EQ(lock_after, lock_before);
    (void)!write(quit[1], &ok, 1);
    waitpid(holder, nullptr, 0);

    std::string path;
    for (const auto& n : ns.objects())
        if (n.find("SpoutTexture") != std::string::npos) path = "/dev/shm/" + n;
    ASSERT_FALSE(path.empty());
    for (size_t cut : {size_t{100}, size_t{200}, view->size() - 1}) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        const auto frame = pattern(64, 64, uint8_t(cut));
        // A picture drawn in place stops at the cut; a write through the descriptor mends it.
        auto drawn = tex->draw(frame.size(), [&](uint8_t* p) { std::memcpy(p, frame.data(), frame.size()); });
        ASSERT_FALSE(drawn);
        EXPECT_EQ(drawn.error(), "shared texture truncated");
        ASSERT_TRUE(tex->write(frame));
        auto back = tex->read();
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->data, frame);
        // Whole again, it is drawn in place, counted as one write.
        const auto next = pattern(64, 64, uint8_t(cut + 1));
        const uint32_t writes = tex->writes();
        ASSERT_TRUE(tex->draw(next.size(), [&](uint8_t* p) { std::memcpy(p, next.data(), next.size()); }));
        EXPECT_EQ(tex->writes(), writes + 2);
        back = tex->read();
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->data, next);
    }
    for (int fd : {held[0], held[1], quit[0], quit[1]}) close(fd);
}

TEST_F(Spout, FrameSemaphoreCountsFrames) {
    EXPECT_FALSE(open_spout_frame_semaphore("Cam A").first);
    auto sem = platform::shm::NamedSemaphore::create("Cam A_Count_Semaphore", 0);
    ASSERT_TRUE(sem);
    sem->release(5);
    auto [opened, handle] = open_spout_frame_semaphore("Cam A");
    ASSERT_TRUE(opened);
    // Read the count without changing it: release one (reports the count before), take it back.
    EXPECT_EQ(handle->release(1), 5u);
    EXPECT_TRUE(handle->try_wait());
    EXPECT_EQ(handle->release(1), 5u);
}

}  // namespace
}  // namespace mirun::capture

#include "render/gpu_compositor.hpp"
#include "capture/spout_gpu.hpp"

namespace mirun::capture {
namespace {

TEST_F(Spout, GpuCompositorOutputReachesTheSharedPicture) {
    auto device = platform::gpu::Device::create();
    ASSERT_TRUE(device) << device.error();
    auto comp = render::GpuCompositor::create("Mirun Out", 32, 16, *device, false, spout_sender_registrar());
    ASSERT_TRUE(comp) << comp.error();
    (*comp)->clear_color = {0, 1, 0, 1};
    ASSERT_TRUE((*comp)->render({}));
    auto info = read_sender_info("Mirun Out");
    ASSERT_TRUE(info);
    auto frame = grab_to_staging(*info);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->data.size(), 32u * 16 * 4);
    EXPECT_EQ(std::vector<uint8_t>(frame->data.begin(), frame->data.begin() + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
    comp->reset();
    EXPECT_TRUE(list_spout_senders().empty());
}

}  // namespace
}  // namespace mirun::capture
