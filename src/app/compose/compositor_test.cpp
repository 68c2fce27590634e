#include "app/compose/compositor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/compose/gpu_path.hpp"
#include "app/compose/image_layers.hpp"
#include "app/compose/premultiply.hpp"
#include "app/diag/environment.hpp"
#include "app/output/preview.hpp"
#include "app/output/send_composite_test_support.hpp"
#include "app/output/spout_names.hpp"
#include "app/room_bg/test_videos.hpp"
#include "app/room_bg/video_cache.hpp"
#include "app/room_bg/video_meta.hpp"
#include "app/room_bg/video_play.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "capture/spout.hpp"
#include "capture/spout_sender.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/shared_memory/shared_memory.hpp"
#include "platform/shared_memory/test_namespace.hpp"
#include "platform/vcam/vcam_stub_client.hpp"

namespace mirun::app {
namespace {

using namespace std::chrono_literals;

TEST(TickStats, IntervalsAndRectangleCadence) {
    auto t0 = Clock::now();
    const uint64_t at30 = tick_length_ns(30);
    struct Case {
        float ms;
        uint32_t over12, over15;
    } cases[] = {{40.1f, 1, 0}, {50.1f, 1, 1}, {39.9f, 0, 0}};
    for (const auto& c : cases) {
        TickStats s;
        auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<float, std::milli>(c.ms));
        EXPECT_NEAR(tick_stats_on_tick(s, t0 + d, t0, at30, 1, 0), c.ms, 0.01);
        EXPECT_EQ(s.over_1_2, c.over12) << c.ms;
        EXPECT_EQ(s.over_1_5, c.over15) << c.ms;
    }
    TickStats first;
    tick_stats_on_tick(first, t0 + 10ms, t0, at30, 0, 0);
    EXPECT_EQ(first.n, 0u);

    // Updates 1, 0, 0, 1 at 60 fps: two stall ticks counted when the second update arrives.
    TickStats s;
    uint64_t updates[] = {1, 1, 1, 2};
    for (int i = 0; i < 4; ++i) tick_stats_on_tick(s, t0 + i * 16ms, t0 + (i - 1) * 16ms, tick_length_ns(60), i, updates[i]);
    EXPECT_EQ(s.one, 2u);
    EXPECT_EQ(s.stall, 2u);
    // A run that outlasts half a second is dropped.
    TickStats late;
    tick_stats_on_tick(late, t0, t0, at30, 1, 1);
    tick_stats_on_tick(late, t0 + 100ms, t0, at30, 2, 1);
    tick_stats_on_tick(late, t0 + 700ms, t0, at30, 3, 1);
    EXPECT_EQ(late.stall_run, 0u);
    EXPECT_EQ(late.stall, 0u);

    TickStats three;
    tick_stats_on_tick(three, t0, t0, at30, 1, 3);
    EXPECT_EQ(three.rect_calls, 3u);
    EXPECT_EQ(three.multi, 1u);
    base::log::Capture logs;
    tick_stats_report(three, 300, 2, 0, at30, false, 0);
    EXPECT_TRUE(logs.contains("compositor rect updates: calls=3 ticks=1" + std::string(22, ' ') + "stall=0 one=0 multi=1"));
    EXPECT_TRUE(logs.contains("compositor alive: 300 frames, layers=2, preview clients=0"));
}

TEST(FrameRate, ClampsAndTickLengths) {
    struct Case {
        uint32_t fps, rate;
        uint64_t ns;
    } cases[] = {{0, 15, 66'666'000}, {10, 15, 66'666'000}, {15, 15, 66'666'000}, {16, 16, 62'500'000},
                 {30, 30, 33'333'000}, {60, 60, 16'666'000}, {90, 60, 16'666'000}};
    for (const auto& c : cases) {
        EXPECT_EQ(clamp_output_fps(c.fps), c.rate) << c.fps;
        EXPECT_EQ(tick_length_ns(clamp_output_fps(c.fps)), c.ns) << c.fps;
    }
}

base::VideoFrame opaque(uint32_t w, uint32_t h, std::array<uint8_t, 4> rgba) {
    base::VideoFrame f{{}, w, h, base::kFormatRgba};
    for (uint32_t i = 0; i < w * h; ++i) f.data.insert(f.data.end(), rgba.begin(), rgba.end());
    return f;
}

class Loop : public ::testing::Test {
protected:
    void SetUp() override {
        base::env::set_value("MIRUN_GPU", "0");
        // The GPU-path tests here run on whatever renderer the machine has, a software one too.
        base::env::set_value("MIRUN_GPU_SOFTWARE", "1");
        state = SharedState::create();
        *state->compose.output_fps.lock() = 60;
        auto server = start_preview_server();
        ASSERT_TRUE(server);
        port = server->first;
        hub = server->second;
    }
    void TearDown() override {
        base::env::unset_value("MIRUN_GPU");
        base::env::unset_value("MIRUN_GPU_SOFTWARE");
    }
    static std::vector<uint8_t> sender_picture(const std::string& name) {
        auto info = capture::read_sender_info(name);
        if (!info) return {};
        auto f = capture::grab_to_staging(*info);
        return f ? f->data : std::vector<uint8_t>{};
    }
    std::vector<uint8_t> mirun_out() { return sender_picture(spout_out_name()); }
    // One pixel of "Mirun Out" as B, G, R, A bytes, the byte offset given; empty without a picture.
    std::vector<uint8_t> out_pixel(size_t at) {
        auto out = mirun_out();
        return out.size() < at + 4 ? std::vector<uint8_t>{} : std::vector<uint8_t>(out.begin() + at, out.begin() + at + 4);
    }
    // A loop on the CPU path or the GPU one, with one red layer in the middle of the canvas.
    std::unique_ptr<CompositorLoop> loop_with_red_layer(bool gpu) {
        if (gpu) base::env::unset_value("MIRUN_GPU");
        auto loop = std::make_unique<CompositorLoop>(state, hub);
        EXPECT_EQ(loop->gpu() != nullptr, gpu);
        state->layers.lock()->clear();
        push_image_layer(*state, opaque(8, 8, {200, 10, 10, 255}).data, 8, 8);
        return loop;
    }
    // After a tick in a room with the red image layer: it fills the send frame, green around it.
    void expect_image_sent_on_green() {
        EXPECT_TRUE(state->compose.send_composite_active);
        auto local = testing::mirun_local(*state).data;
        ASSERT_EQ(local.size(), size_t{1280} * 720 * 4);
        const size_t centre = (size_t{288} * 1280 + 512) * 4;
        EXPECT_EQ(std::vector<uint8_t>(local.begin() + centre, local.begin() + centre + 4),
                  (std::vector<uint8_t>{10, 10, 200, 255}));
        EXPECT_EQ(std::vector<uint8_t>(local.begin(), local.begin() + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
    }
    platform::shm::TestNamespace ns;
    std::shared_ptr<SharedState> state;
    std::shared_ptr<PreviewHub> hub;
    uint16_t port = 0;
};

TEST_F(Loop, IdlesOutsideASessionAndResumesInside) {
    base::log::Capture logs;
    CompositorLoop loop(state, hub);
    EXPECT_TRUE(logs.contains("GPU 合成 無効（MIRUN_GPU=0）→ CPU 合成へ"));
    EXPECT_EQ(loop.gpu(), nullptr);
    EXPECT_FALSE(*state->compose.gpu_device.lock());
    {
        auto layers = state->layers.lock();
        layers->push_back(default_layer(LayerKind::selected_source, "WGC monitor 0", 0));
    }
    *state->capture.capture_source.lock() = SourceMonitor{0};
    push_image_layer(*state, opaque(8, 8, {200, 10, 10, 255}).data, 8, 8);

    auto idle_start = Clock::now();
    loop.tick();
    loop.tick();
    EXPECT_GE(Clock::now() - idle_start, 400ms);
    EXPECT_EQ(loop.frames(), 0u);
    EXPECT_TRUE(logs.contains("lobby idle: 停止 released=[\"WGC monitor 0\"] gpu_local=false"));
    EXPECT_EQ(logs.count("lobby idle: 停止"), 1u);
    EXPECT_TRUE(state->capture.parked_layers.lock()->contains("WGC monitor 0"));
    // The selection outlives idle, so the same source comes back in its parked layer.
    EXPECT_TRUE(std::holds_alternative<SourceMonitor>(*state->capture.capture_source.lock()));
    EXPECT_TRUE(state->compose.lobby_idle_pending);
    auto mask = state->compose.hit_mask.snapshot();
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint8_t b) { return b == 255; }));
    auto out = mirun_out();
    ASSERT_EQ(out.size(), size_t{1280} * 720 * 4);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));

    state->session.session_active = true;
    loop.tick();
    EXPECT_TRUE(logs.contains("lobby idle: 再開"));
    EXPECT_TRUE(logs.contains("lobby idle: 再開完了 local_send_active=true"));
    EXPECT_FALSE(state->compose.lobby_idle_pending);
    EXPECT_EQ(loop.frames(), 1u);
    EXPECT_EQ(logs.count("出力FPS 60（合成ループ tick 16ms）"), 1u);
    // The image layer sits at (0.15, 0.15, 0.5, 0.5): its centre is owned and red on "Mirun Out".
    EXPECT_EQ(hit_test(state->compose.hit_mask, 0.4f, 0.4f), std::optional<uint8_t>(0));
    EXPECT_EQ(hit_test(state->compose.hit_mask, 0.05f, 0.05f), std::nullopt);
    out = mirun_out();
    size_t centre = (size_t{288} * 1280 + 512) * 4;
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + centre, out.begin() + centre + 4), (std::vector<uint8_t>{10, 10, 200, 255}));
    // The send composite is drawn in memory too.
    EXPECT_TRUE(logs.contains("配信合成 有効: '" + spout_local_name() + "' を Spout 公開（受信ピア除外・緑バック・CPU 合成）"));
    expect_image_sent_on_green();
}

// The CPU path draws into "Mirun Out" only what changed since the picture there: as a layer
// crosses a coloured ground, past the tick that draws all of it again, and after an idle spell that
// leaves it transparent, "Mirun Out" is the canvas premultiplied, and the canvas is the ground
// where the layer was.
TEST_F(Loop, MirunOutFollowsALayerAcrossAColouredGround) {
    auto loop = loop_with_red_layer(false);
    *state->compose.canvas_bg.lock() = Rgb{20, 40, 60};
    state->session.session_active = true;
    const auto expect_out_is_canvas = [&] {
        const auto& canvas = loop->canvas();
        std::vector<uint8_t> premultiplied(canvas.size());
        premultiply_pixels(canvas.data(), premultiplied.data(), canvas.size() / 4, false);
        EXPECT_TRUE(mirun_out() == premultiplied);
        EXPECT_EQ(std::vector<uint8_t>(canvas.begin(), canvas.begin() + 4),
                  (std::vector<uint8_t>{60, 40, 20, 255}));
    };
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        state->layers.lock()->back().rect = {0.02f * static_cast<float>(i), 0.1f, 0.3f, 0.3f};
        loop->tick();
        expect_out_is_canvas();
        // Where the picture's left edge was two ticks ago is ground again (the square picture
        // sits 84 pixels into its rectangle).
        if (i >= 2) {
            const size_t at = (size_t{200} * 1280 + static_cast<size_t>(0.02 * (i - 2) * 1280) + 86) * 4;
            EXPECT_EQ(std::vector<uint8_t>(loop->canvas().begin() + at, loop->canvas().begin() + at + 4),
                      (std::vector<uint8_t>{60, 40, 20, 255}));
        }
    }
    state->session.session_active = false;
    loop->tick();
    state->session.session_active = true;
    loop->tick();
    expect_out_is_canvas();
}

TEST(ComposePath, SoftwareRendererComposesOnTheCpuUnlessForced) {
    struct Case {
        bool gpu_enabled;
        std::string_view renderer;
        bool forced;
        ComposePath path;
    } cases[] = {
        {true, "llvmpipe (LLVM 15.0.6, 256 bits)", false, ComposePath::cpu_software},
        {true, "llvmpipe (LLVM 15.0.6, 256 bits)", true, ComposePath::gpu},
        {true, "SwiftShader Device (Subzero)", false, ComposePath::cpu_software},
        {true, "Software Rasterizer", false, ComposePath::cpu_software},
        {true, "softpipe", true, ComposePath::gpu},
        {true, "NVIDIA GeForce RTX 4070/PCIe/SSE2", false, ComposePath::gpu},
        {true, "NVIDIA GeForce RTX 4070/PCIe/SSE2", true, ComposePath::gpu},
        {true, "", false, ComposePath::gpu},  // no renderer: the device start fails and falls back itself
        {false, "llvmpipe (LLVM 15.0.6, 256 bits)", true, ComposePath::cpu_gpu_off},
        {false, "NVIDIA GeForce RTX 4070/PCIe/SSE2", false, ComposePath::cpu_gpu_off},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_compose_path(c.gpu_enabled, c.renderer, c.forced), c.path) << c.renderer << " " << c.forced;
}

TEST_F(Loop, SoftwareRendererComposesOnTheCpuAndTheSwitchForcesTheGpu) {
    auto adapters = platform::gpu::enumerate_adapters();
    if (adapters.empty() || !adapters.front().software) GTEST_SKIP() << "this machine's renderer is not a software one";
    const std::string name = adapters.front().name;
    base::env::unset_value("MIRUN_GPU");
    base::env::unset_value("MIRUN_GPU_SOFTWARE");
    auto gpu_line = [] {
        for (const auto& l : env_info_lines())
            if (l.starts_with("GPU: ")) return l;
        return std::string();
    };
    {
        base::log::Capture logs;
        CompositorLoop loop(state, hub);
        EXPECT_EQ(loop.gpu(), nullptr);
        EXPECT_FALSE(*state->compose.gpu_device.lock());
        EXPECT_EQ(logs.count(fmt::format("GPU 合成 無効（ソフトウェア描画 {}）→ CPU 合成へ（MIRUN_GPU_SOFTWARE=1 で GPU 合成）", name)),
                  1u);
        EXPECT_EQ(gpu_line(), fmt::format("GPU: {}（ソフトウェア描画 → CPU 合成）", name));
    }
    base::env::set_value("MIRUN_GPU_SOFTWARE", "1");
    base::log::Capture logs;
    CompositorLoop loop(state, hub);
    EXPECT_NE(loop.gpu(), nullptr);
    EXPECT_TRUE(*state->compose.gpu_device.lock());
    EXPECT_FALSE(logs.contains("ソフトウェア描画 "));
    EXPECT_EQ(gpu_line(), fmt::format("GPU: {}（ソフトウェア描画・MIRUN_GPU_SOFTWARE=1 で GPU 合成）", name));
}

TEST_F(Loop, PreviewRunsAtHalfRateAt60FpsAndOnlyInsideASession) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake(fmt::format("127.0.0.1:{}", port), "/" + hub->page_token() + "/");
    for (int i = 0; i < 500 && hub->client_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hub->client_count(), 1u);

    CompositorLoop loop(state, hub);
    loop.tick();  // idle: nothing is produced
    state->session.session_active = true;
    for (int i = 0; i < 6; ++i) loop.tick();
    ws.next_layer().non_blocking(false);
    int received = 0;
    for (int i = 0; i < 3; ++i) {
        boost::beast::flat_buffer b;
        ws.read(b);
        ASSERT_EQ(b.size(), 921'608u);
        auto* d = static_cast<const uint8_t*>(b.data().data());
        EXPECT_EQ(std::vector<uint8_t>(d, d + 8), (std::vector<uint8_t>{0x01, 0x4E, 0x52, 0x4D, 0x80, 0x02, 0x68, 0x01}))
            << "magic, then 640 and 360 as little-endian u16";
        ++received;
    }
    EXPECT_EQ(received, 3);
    // Nothing more was sent: six ticks at 60 fps make three frames.
    ws.next_layer().non_blocking(true);
    boost::beast::flat_buffer extra;
    boost::beast::error_code ec;
    ws.read(extra, ec);
    EXPECT_TRUE(ec) << "a fourth frame arrived";
    ws.next_layer().close();
    for (int i = 0; i < 500 && hub->client_count() > 0; ++i) {
        publish_preview_frame(*hub, {0});
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
}

// Connects one page to the preview server and waits until the hub counts it.
void connect_page(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws, uint16_t port, PreviewHub& hub) {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.handshake(fmt::format("127.0.0.1:{}", port), "/" + hub.page_token() + "/");
    for (int i = 0; i < 500 && hub.client_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hub.client_count(), 1u);
}

void disconnect_page(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws, PreviewHub& hub) {
    ws.next_layer().close();
    for (int i = 0; i < 500 && hub.client_count() > 0; ++i) {
        publish_preview_frame(hub, {0});
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
}

TEST_F(Loop, GpuPathFeedsMirunOutTheHitMaskAndFullSizePreviews) {
    base::env::unset_value("MIRUN_GPU");
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    connect_page(ws, port, *hub);

    base::log::Capture logs;
    CompositorLoop loop(state, hub);
    ASSERT_NE(loop.gpu(), nullptr);
    EXPECT_TRUE(logs.contains("GPU 合成 有効（既定 ON・出力=Mirun Out / プレビュー=readback）"));
    EXPECT_TRUE(logs.contains("Step3: GpuCompositor デバイスを SharedState.gpu_device へ保存（HW デコード共有用）: 0x"));
    EXPECT_EQ(*state->compose.gpu_device.lock(), loop.gpu()->device());
    EXPECT_FALSE(logs.contains("SpoutSender 'Mirun Out' failed"));

    push_image_layer(*state, opaque(8, 8, {200, 10, 10, 255}).data, 8, 8);
    *state->compose.output_fps.lock() = 30;
    state->session.session_active = true;
    loop.tick();
    ASSERT_EQ(loop.frames(), 1u);
    EXPECT_EQ(hit_test(state->compose.hit_mask, 0.4f, 0.4f), std::optional<uint8_t>(0));
    EXPECT_EQ(hit_test(state->compose.hit_mask, 0.05f, 0.05f), std::nullopt);
    auto out = mirun_out();
    ASSERT_EQ(out.size(), size_t{1280} * 720 * 4);
    size_t centre = (size_t{288} * 1280 + 512) * 4;
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + centre, out.begin() + centre + 4), (std::vector<uint8_t>{10, 10, 200, 255}));
    // The send composite renders on the same device.
    expect_image_sent_on_green();

    boost::beast::flat_buffer b;
    ws.read(b);
    ASSERT_EQ(b.size(), 3'686'408u);
    auto* d = static_cast<const uint8_t*>(b.data().data());
    EXPECT_EQ(std::vector<uint8_t>(d, d + 8), (std::vector<uint8_t>{0x01, 0x4E, 0x52, 0x4D, 0x00, 0x05, 0xD0, 0x02}));
    const uint8_t* px = d + 8 + centre;
    EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{200, 10, 10, 255}));
    // Transparent canvas shows the checkerboard's dark top-left cell.
    EXPECT_EQ(std::vector<uint8_t>(d + 8, d + 12), (std::vector<uint8_t>{14, 14, 18, 255}));

    // Leaving the room leaves "Mirun Out" transparent and drops the send composite.
    state->session.session_active = false;
    loop.tick();
    EXPECT_TRUE(logs.contains("lobby idle: 停止 released=[] gpu_local=true"));
    out = mirun_out();
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0; }));
    disconnect_page(ws, *hub);
}

TEST_F(Loop, LayoutGuideIsDrawnBehindTheLayersWhileItIsSetOnBothPaths) {
    for (const bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "gpu" : "cpu");
        auto owned = loop_with_red_layer(gpu);
        auto& loop = *owned;
        // Half-transparent: "Mirun Out" carries it premultiplied, as the GPU canvas holds it, on
        // both paths.
        std::vector<uint8_t> blue;
        for (size_t i = 0; i < size_t{1280} * 720; ++i) blue.insert(blue.end(), {128, 0, 0, 128});
        *state->compose.layout_guide.lock() =
            LayoutGuideImage{std::make_shared<const std::vector<uint8_t>>(std::move(blue)), 1280, 720};
        state->session.session_active = true;
        const size_t centre = (size_t{288} * 1280 + 512) * 4;
        auto pixel = [&](size_t at) { return out_pixel(at); };
        const uint64_t drawn = state->compose.layout_guide_drawn.load();
        loop.tick();
        EXPECT_EQ(pixel(0), (std::vector<uint8_t>{128, 0, 0, 128}));
        EXPECT_EQ(pixel(centre), (std::vector<uint8_t>{10, 10, 200, 255}));  // the layer covers the guide
        EXPECT_EQ(state->compose.layout_guide_drawn.load(), drawn + 1);

        base::env::set_value("MIRUN_LAYOUT_GUIDE", "0");
        loop.tick();
        base::env::unset_value("MIRUN_LAYOUT_GUIDE");
        EXPECT_EQ(pixel(0), (std::vector<uint8_t>{0, 0, 0, 0}));
        state->compose.layout_guide.lock()->reset();
        loop.tick();
        EXPECT_EQ(pixel(0), (std::vector<uint8_t>{0, 0, 0, 0}));
        EXPECT_EQ(pixel(centre), (std::vector<uint8_t>{10, 10, 200, 255}));
        EXPECT_EQ(state->compose.layout_guide_drawn.load(), drawn + 1);
        state->session.session_active = false;
    }
}

// The host's video, chosen and cached, loops behind the layers into "Mirun Out" whichever path
// composes, cropped alike to cover the canvas, and the player needs no GPU device for it.
TEST_F(Loop, RoomBackgroundVideoPlaysBehindTheLayersOnBothPaths) {
    app::testing::TempDataDir data;
    const auto file = data.root() / "bg.mp4";
    // The same picture throughout, so any frame of the loop shows it: wider than the canvas, so a
    // third of it is cut away, and its left quarter red, so the cut shows: of that quarter only
    // the canvas's left 160 columns remain.
    ASSERT_TRUE(room_bg::testing::make_video(
        file, "96x36", 1, 15,
        "-vf lutrgb=r=48:g=96:b=192,drawbox=x=0:y=0:w=24:h=36:color=0xd02020:t=fill -c:v libx264 -pix_fmt yuv420p "
        "-qp 0 -g 5"));
    auto meta = room_bg::import_room_bg_video(room_bg::testing::read_bytes(file));
    ASSERT_TRUE(meta) << meta.error();
    for (const bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "gpu" : "cpu");
        auto loop = loop_with_red_layer(gpu);
        *state->session.my_user_id.lock() = "host0001";
        *state->room_bg.roombg_current.lock() = "host0001";
        *state->room_bg.roombg_shown.lock() = ShownRoomBg{"host0001", "r1", "", *meta};
        state->session.session_active = true;
        const auto at = [](size_t x, size_t y) { return (y * 1280 + x) * 4; };
        const size_t centre = at(512, 288);
        auto pixel = [&](size_t at) { return out_pixel(at); };
        auto near = [](const std::vector<uint8_t>& p, std::array<int, 4> want) {
            if (p.size() != 4) return false;
            for (int k = 0; k < 4; ++k)
                if (std::abs(int(p[k]) - want[k]) > 8) return false;
            return true;
        };
        const std::array<int, 4> blue{192, 96, 48, 255}, red{32, 32, 208, 255};
        bool shown = false;
        for (int i = 0; i < 400 && !shown; ++i) {
            loop->tick();
            shown = near(pixel(at(240, 20)), blue);
        }
        const auto seen = pixel(at(240, 20));
        EXPECT_TRUE(shown) << (seen.size() == 4 ? fmt::format("{} {} {} {}", seen[0], seen[1], seen[2], seen[3]) : "none");
        EXPECT_TRUE(near(pixel(at(80, 20)), red));
        EXPECT_TRUE(near(pixel(at(80, 700)), red));
        EXPECT_TRUE(near(pixel(at(1200, 700)), blue));
        EXPECT_EQ(pixel(centre), (std::vector<uint8_t>{10, 10, 200, 255}));  // the layer covers the video
        EXPECT_EQ(state->room_bg.roombg_video.lock()->playing_hash, meta->hash);
        EXPECT_EQ(state->room_bg.roombg_video.lock()->decoder, "sw");
        room_bg::stop_room_bg_video(*state);
        state->room_bg.roombg_shown.lock()->reset();
        state->room_bg.roombg_current.lock()->clear();
        state->session.session_active = false;
        loop->tick();
    }
}

// The CPU canvas is drawn again only where its pictures changed while everything else stays: an
// avatar from a sender rewritten in a few rows at a time (a band made transparent and opaque
// again among them), a picture replaced each tick without saying where it changed, under a ring,
// and a still image whose name card crosses the avatar's rows. Each tick the avatar shows its
// sender's picture as it is now, the hit mask follows its transparency, the rest of the canvas is
// as a tick drawing all of it left it, and "Mirun Out" is the canvas premultiplied; moving the
// still image draws all of it again and the same holds after.
TEST_F(Loop, ACanvasDrawnWherePicturesChangedShowsEachAsItIsNow) {
    constexpr uint32_t aw = 320, ah = 180, W = 1280, H = 720;
    auto sender = capture::create_spout_sender("Avatar", aw, ah);
    ASSERT_TRUE(sender);
    // Blue names the row; green is what the tick changes.
    std::vector<uint8_t> avatar(size_t{aw} * ah * 4);
    const auto paint = [&](uint32_t r0, uint32_t r1, uint8_t green, uint8_t alpha) {
        for (uint32_t y = r0; y < r1; ++y)
            for (uint32_t x = 0; x < aw; ++x) {
                uint8_t* p = &avatar[(size_t{y} * aw + x) * 4];
                p[0] = static_cast<uint8_t>(y), p[1] = green, p[2] = 100, p[3] = alpha;
            }
    };
    paint(0, ah, 60, 255);
    ASSERT_TRUE(capture::upload_spout_frame(*sender, avatar));
    CompositorLoop loop(state, hub);
    ASSERT_EQ(loop.gpu(), nullptr);
    *state->compose.canvas_bg.lock() = Rgb{20, 40, 60};
    const std::string still = push_image_layer(*state, opaque(8, 8, {200, 10, 10, 255}).data, 8, 8);
    const std::string replaced = push_image_layer(*state, opaque(4, 4, {0, 0, 0, 255}).data, 4, 4);
    state->session.session_active = true;
    loop.tick();  // the sender becomes a layer
    {
        auto layers = state->layers.lock();
        for (auto& l : *layers) {
            if (l.name == "Avatar") l.rect = {0.05f, 0.1f, 0.25f, 0.25f}, l.alpha = true;
            if (l.name == still) l.rect = {0.45f, 0.0f, 0.3f, 0.3f}, l.display_name = "Alice";
            if (l.name == replaced) l.rect = {0.5f, 0.6f, 0.2f, 0.3f}, l.mask = MaskShape::circle;
        }
    }
    uint8_t avatar_index = kHitNone;
    for (size_t i = 0; i < state->layers.lock()->size(); ++i)
        if (state->layers.lock()->at(i).name == "Avatar") avatar_index = static_cast<uint8_t>(i);
    ASSERT_NE(avatar_index, kHitNone);
    const uint32_t col = 200, top = 72, bottom = 252;  // a column and the rows of the avatar
    const uint32_t rl = 768 - 115, rr = 768 + 115, rt = 540 - 115, rb = 540 + 115;  // the ring's box
    int tick = 0;
    const auto replace = [&] {
        const uint8_t v = static_cast<uint8_t>(30 + 7 * tick);
        (*state->compose.layer_frames.lock())[replaced] = opaque(4, 4, {v, 200, 50, 255});
    };
    std::vector<uint8_t> reference;
    std::vector<int> texel_row(H, -1);  // the avatar's row each canvas row shows
    const auto rebase = [&] { reference = loop.canvas(); };
    const auto check = [&](bool with_mask = true) {
        SCOPED_TRACE(tick);
        const auto& canvas = loop.canvas();
        const auto mask = state->compose.hit_mask.snapshot();
        ASSERT_EQ(mask.size(), size_t{W} * H);
        for (uint32_t r = top; r < bottom; ++r) {
            const uint8_t* was = &avatar[size_t(texel_row[r]) * aw * 4];
            const uint8_t* at = &canvas[(size_t{r} * W + col) * 4];
            const auto expect = was[3] ? std::vector<uint8_t>{was[0], was[1], was[2], 255}
                                       : std::vector<uint8_t>{60, 40, 20, 255};
            ASSERT_EQ(std::vector<uint8_t>(at, at + 4), expect) << "row " << r;
            if (with_mask)
                ASSERT_EQ(mask[size_t{r} * W + col], was[3] ? avatar_index : kHitNone) << "row " << r;
        }
        const uint8_t v = static_cast<uint8_t>(30 + 7 * tick);
        const uint8_t* mid = &canvas[(size_t{540} * W + 768) * 4];
        EXPECT_EQ(std::vector<uint8_t>(mid, mid + 4), (std::vector<uint8_t>{50, 200, v, 255}));
        size_t differ = 0;
        for (uint32_t r = 0; r < H; ++r)
            for (uint32_t c = 0; c < W; ++c) {
                const bool in_avatar = r >= top && r < bottom && c >= 64 && c < 384;
                const bool in_ring = r >= rt && r < rb && c >= rl && c < rr;
                if (in_avatar || in_ring) continue;
                const size_t i = (size_t{r} * W + c) * 4;
                differ += !std::equal(&canvas[i], &canvas[i] + 4, &reference[i]);
            }
        EXPECT_EQ(differ, 0u) << "pixels away from the changing pictures that differ from a whole drawing";
        std::vector<uint8_t> premultiplied(canvas.size());
        premultiply_pixels(canvas.data(), premultiplied.data(), canvas.size() / 4, false);
        EXPECT_TRUE(mirun_out() == premultiplied);
    };
    // A tick that moves a layer is the new whole drawing the others are held to.
    const auto step = [&](auto change, bool moved = false, bool mask = true) {
        ++tick;
        change();
        ASSERT_TRUE(capture::upload_spout_frame(*sender, avatar));
        replace();
        loop.tick();
        if (moved) rebase();
        check(mask);
    };
    replace();
    loop.tick();
    rebase();
    for (uint32_t r = top; r < bottom; ++r) texel_row[r] = reference[(size_t{r} * W + col) * 4];
    check();
    step([&] {});
    step([&] { paint(100, 120, 90, 255); });  // under the name card
    step([&] {});
    step([&] { paint(0, 10, 120, 0); });
    step([&] { paint(0, 10, 70, 255), paint(170, 180, 110, 255); });
    step([&] { paint(60, 61, 130, 255); });
    step([&] { paint(30, 50, 80, 255); });
    // While the stream view is open the page's mask stays as it was, and the next ones follow on.
    state->compose.stream_view_open = true;
    step([&] { paint(0, 10, 90, 0); }, false, false);
    step([&] { paint(20, 30, 100, 0); }, false, false);
    state->compose.stream_view_open = false;
    step([&] {});
    step([&] {});
    {
        auto layers = state->layers.lock();
        for (auto& l : *layers)
            if (l.name == still) l.rect = {0.5f, 0.02f, 0.3f, 0.3f};
    }
    step([&] { paint(100, 140, 100, 255); }, true);
    for (int i = 0; i < 3; ++i)
        step([&] { paint(110 + i, 150, static_cast<uint8_t>(50 + 10 * i), i % 2 ? 0 : 255); });
}

TEST_F(Loop, NameCardSitsAtTheSamePlaceOnBothPaths) {
    struct Bounds {
        int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
    };
    std::vector<Bounds> found;
    for (const bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "gpu" : "cpu");
        if (gpu) base::env::unset_value("MIRUN_GPU");
        CompositorLoop loop(state, hub);
        ASSERT_EQ(loop.gpu() != nullptr, gpu);
        state->layers.lock()->clear();
        // A transparent picture: only the card is visible.
        const std::string name = push_image_layer(*state, std::vector<uint8_t>(8 * 8 * 4, 0), 8, 8);
        {
            auto layers = state->layers.lock();
            layers->back().display_name = "Alice";
            layers->back().title = "Streamer";
            layers->back().rect = {0.2f, 0.1f, 0.4f, 0.5f};
        }
        state->layout.namecard.lock()->name_bg = true;
        state->session.session_active = true;
        loop.tick();
        auto out = mirun_out();
        ASSERT_EQ(out.size(), size_t{1280} * 720 * 4);
        Bounds b;
        for (int y = 0; y < 720; ++y)
            for (int x = 0; x < 1280; ++x)
                if (out[(size_t(y) * 1280 + x) * 4 + 3] > 0) {
                    b.left = std::min(b.left, x), b.right = std::max(b.right, x);
                    b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
                }
        // Centred on the layer, the box's bottom edge offset_y (20) above the layer's bottom (row 432).
        EXPECT_NEAR((b.left + b.right) / 2.0, 0.4 * 1280, 1.5);
        EXPECT_NEAR(b.bottom, 432 - 20, 1.5);
        EXPECT_NEAR(b.right - b.left + 1, 0.4 * 1280, 1.5);  // the 100 % box is the layer's width
        found.push_back(b);
        state->session.session_active = false;
    }
    ASSERT_EQ(found.size(), 2u);
    EXPECT_LE(std::abs(found[0].left - found[1].left), 1);
    EXPECT_LE(std::abs(found[0].right - found[1].right), 1);
    EXPECT_LE(std::abs(found[0].top - found[1].top), 1);
    EXPECT_LE(std::abs(found[0].bottom - found[1].bottom), 1);
}

TEST_F(Loop, VirtualCameraGetsTheGpuCanvasEachTickAndTheTransparentFrameWhenIdling) {
    base::env::unset_value("MIRUN_GPU");
    platform::vcam::VcamStub stub;
    ASSERT_TRUE(stub.loaded());
    CompositorLoop loop(state, hub);
    ASSERT_NE(loop.gpu(), nullptr);
    loop.vcam().make_camera = platform::vcam::VcamStub::open;
    push_image_layer(*state, opaque(8, 8, {200, 10, 10, 255}).data, 8, 8);
    *state->compose.output_fps.lock() = 30;
    state->session.session_active = true;
    state->compose.vcam = true;
    loop.tick();
    auto out = mirun_out();
    ASSERT_EQ(out.size(), size_t{1280} * 720 * 4);
    for (int i = 0; i < 1000 && stub.stats().frames == 0; ++i) std::this_thread::sleep_for(5ms);
    auto bgr = stub.last_frame();
    ASSERT_EQ(bgr.size(), size_t{1280} * 720 * 3);
    EXPECT_TRUE(platform::vcam::same_as_bgr(out, bgr));
    size_t centre = (size_t{288} * 1280 + 512) * 3;
    EXPECT_EQ(std::vector<uint8_t>(bgr.begin() + centre, bgr.begin() + centre + 3), (std::vector<uint8_t>{10, 10, 200}));

    state->session.session_active = false;
    loop.tick();
    loop.vcam().stop();
    EXPECT_EQ(stub.stats().created, 1);
    bgr = stub.last_frame();
    EXPECT_TRUE(std::all_of(bgr.begin(), bgr.end(), [](uint8_t v) { return v == 0; }));
}

// EGL is started once per process, so the failing start runs in a fresh copy of this program.
TEST_F(Loop, DeviceThatCannotStartFallsBackToTheCpuPath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/egl_vendor.json", 1);
            base::env::unset_value("MIRUN_GPU");
            base::env::set_value("MIRUN_HW_DEBUG", "0");
            base::log::Capture logs;
            CompositorLoop loop(state, hub);
            bool ok = loop.gpu() == nullptr && !*state->compose.gpu_device.lock() &&
                      logs.contains("GpuCompositor 初期化失敗 → CPU 合成へフォールバック: D3D11CreateDevice: ");
            push_image_layer(*state, opaque(8, 8, {200, 10, 10, 255}).data, 8, 8);
            state->session.session_active = true;
            loop.tick();
            ok = ok && hit_test(state->compose.hit_mask, 0.4f, 0.4f) == std::optional<uint8_t>(0) && mirun_out().size() == 1280u * 720 * 4;
            for (const auto& l : logs.lines()) fprintf(stderr, "%s\n", l.message.c_str());
            std::fflush(stderr);
            platform::shm::release_held_objects();  // no destructor runs under _Exit
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AnimateLayers, BounceSpeakLevelAndPeerAnnouncements) {
    std::vector<LayerState> layers{default_layer(LayerKind::peer, "peer:a", 0),
                                   default_layer(LayerKind::selected_source, "WGC monitor 0", 1)};
    layers[0].bounce_on_speak = true;
    std::unordered_map<std::string, PeerInfo> peers{{"a", PeerInfo{"Ann", "Host", true, "share"}}};
    std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> packed{{"peer:a", {1280, 1440}}};
    auto size_of = [](const std::string& n) -> std::optional<std::pair<uint32_t, uint32_t>> {
        if (n == "peer:a") return std::pair{1280u, 1440u};
        return std::nullopt;
    };
    float peak = 0;
    for (int t = 0; t < 145; ++t) {
        animate_layers(layers, peers, std::string("WGC monitor 0"), true, 1.0f, size_of, packed, 720);
        peak = std::max(peak, layers[0].bounce_offset);
    }
    EXPECT_NEAR(peak, 18.0f, 0.05f);
    EXPECT_EQ(layers[0].speak_level, 1.0f);
    EXPECT_EQ(layers[0].src_h, 720u);
    EXPECT_EQ(layers[0].display_name, "Ann");
    EXPECT_TRUE(layers[0].share_recv && layers[0].ck_explicit);
    EXPECT_TRUE(layers[1].speaking);

    // Speaking stops at the top of a hop: sinks within 150 ms, speak level falls over 200 ms.
    peers["a"].speaking = false;
    peers["a"].source_type = "camera";
    float before = layers[0].bounce_offset;
    for (int t = 0; t < 150; ++t) animate_layers(layers, peers, std::nullopt, false, 1.0f, size_of, packed, 720);
    EXPECT_EQ(layers[0].bounce_offset, 0.0f) << before;
    EXPECT_NEAR(layers[0].speak_level, 0.25f, 0.01f);
    EXPECT_TRUE(layers[0].chroma && layers[0].chroma_auto);
    EXPECT_FALSE(layers[0].ck_explicit);
    // dt 0 changes nothing; speak_shift off keeps the level at 0.
    LayerState quiet = default_layer(LayerKind::peer, "peer:b", 0);
    quiet.speak_shift = false;
    quiet.speaking = true;
    std::vector<LayerState> one{quiet};
    animate_layers(one, {}, std::nullopt, false, 0.0f, {}, {}, 720);
    animate_layers(one, {}, std::nullopt, false, 50.0f, {}, {}, 720);
    EXPECT_EQ(one[0].speak_level, 0.0f);
}

TEST(ImageLayers, AddRemoveAndPeerKeyModes) {
    auto state = SharedState::create();
    EXPECT_EQ(push_image_layer(*state, opaque(4, 4, {1, 2, 3, 255}).data, 4, 4), "image:0");
    EXPECT_EQ(push_image_layer(*state, opaque(4, 4, {1, 2, 3, 255}).data, 4, 4), "image:1");
    ASSERT_TRUE(remove_image_layer(*state, 0));
    EXPECT_EQ(push_image_layer(*state, opaque(4, 4, {1, 2, 3, 255}).data, 4, 4), "image:2");
    EXPECT_FALSE(state->compose.layer_frames.lock()->contains("image:0"));
    EXPECT_EQ(state->layers.lock()->front().kind, LayerKind::image);

    EXPECT_TRUE(set_peer_image_layer(*state, "g", opaque(32, 32, {0, 255, 0, 255}).data, 32, 32));
    EXPECT_TRUE(set_peer_image_layer(*state, "m", opaque(32, 32, {255, 0, 255, 255}).data, 32, 32));
    EXPECT_EQ(remove_image_layer(*state, 2).error(), "画像レイヤーのみ削除できます");
    size_t count = state->layers.lock()->size();
    EXPECT_EQ(remove_image_layer(*state, count).error(), "レイヤーが見つかりません");
    {
        auto layers = state->layers.lock();
        const auto& g = (*layers)[*find_layer_index(*layers, "peer:g")];
        EXPECT_TRUE(g.chroma && g.chroma_auto && !g.alpha);
        EXPECT_EQ(g.kind, LayerKind::peer);
        EXPECT_EQ(g.auto_key, 1);
        const auto& m = (*layers)[*find_layer_index(*layers, "peer:m")];
        EXPECT_TRUE(m.alpha && !m.chroma);
        (*layers)[*find_layer_index(*layers, "peer:g")].ck_explicit = true;
    }
    EXPECT_FALSE(set_peer_image_layer(*state, "g", opaque(32, 32, {0, 0, 255, 255}).data, 32, 32));
    {
        auto layers = state->layers.lock();
        const auto& g = (*layers)[*find_layer_index(*layers, "peer:g")];
        EXPECT_FALSE(g.ck_explicit);
        EXPECT_EQ(g.auto_key, 2);
    }
    EXPECT_FALSE(remove_peer_layer(*state, "g")) << "no announced image";

    set_avatar_image_source(*state, opaque(4, 4, {9, 9, 9, 255}).data, 4, 4);
    set_avatar_image_source(*state, opaque(4, 4, {9, 9, 9, 255}).data, 4, 4);
    auto layers = state->layers.snapshot();
    EXPECT_EQ(std::count_if(layers.begin(), layers.end(), [](auto& l) { return l.name == "avatar image"; }), 1);
    EXPECT_EQ(layers.back().name, "avatar image");
    EXPECT_EQ(layers.back().kind, LayerKind::avatar_image);
    EXPECT_TRUE(state->capture.capture_source_changed);
    EXPECT_EQ(room_bg::room_bg_recv_policy(*state), "auto");
}

TEST(ImageLayers, DropoutsCountOnlyPeersStillNamedByALayer) {
    auto peer = [](std::string name) {
        LayerState l;
        l.name = std::move(name);
        l.kind = LayerKind::peer;
        return l;
    };
    const std::vector<LayerState> snapshot{peer("peer:a"), peer("peer:b")};
    const std::unordered_set<std::string> before{"peer:a", "peer:b", "peer:gone"};
    EXPECT_EQ(count_frame_dropouts(before, {"peer:a"}, snapshot), 1u) << "peer:b lost its picture, peer:gone left";
    EXPECT_EQ(count_frame_dropouts(before, {"peer:a", "peer:b"}, snapshot), 0u);
    EXPECT_EQ(count_frame_dropouts({}, {}, snapshot), 0u);
}

TEST(ImageLayers, OwnLayersFollowTheGameScreenWhileSharing) {
    auto names = [](const std::vector<LayerState>& ls) {
        std::vector<std::string> n;
        for (auto& l : ls) n.push_back(l.name);
        return n;
    };
    // A Spout sender may carry a peer's prefix; it is still an own source.
    std::vector<LayerState> ls{
        default_layer(LayerKind::game_screen, "game screen", 0), default_layer(LayerKind::peer, "peer:a", 1),
        default_layer(LayerKind::selected_source, "WGC monitor 0", 2),
        default_layer(LayerKind::image, "image:0", 3), default_layer(LayerKind::spout_sender, "peer:cam", 4)};
    regroup_own_layers(ls);
    EXPECT_EQ(names(ls),
              (std::vector<std::string>{"game screen", "WGC monitor 0", "peer:cam", "peer:a", "image:0"}));
    std::vector<LayerState> two{default_layer(LayerKind::selected_source, "WGC monitor 0", 0),
                                default_layer(LayerKind::game_screen, "game screen", 1)};
    regroup_own_layers(two);
    EXPECT_EQ(names(two), (std::vector<std::string>{"game screen", "WGC monitor 0"}));

    ls[0].rect = {0.5f, 0, 0.5f, 0.5f};
    auto placed = place_avatars_in_game_screen(ls, {0.67f, 0.67f, 0.33f, 0.33f}, false);
    EXPECT_TRUE(placed.found);
    EXPECT_NEAR(ls[1].rect.x, 0.835f, 1e-5);
    EXPECT_NEAR(ls[1].rect.y, 0.335f, 1e-5);
    EXPECT_NEAR(ls[1].rect.w, 0.165f, 1e-5);
    EXPECT_EQ(ls[1].border_width, 0);
    EXPECT_EQ(ls[2].rect, ls[1].rect);
    EXPECT_EQ(ls[3].rect, default_layer(LayerKind::peer, "peer:a", 1).rect);
}

}  // namespace
}  // namespace mirun::app
