// The plug-in as OBS loads it: installed by the program's installer into a user plug-in folder,
// opened by libobs with its OpenGL module on an X server, its source drawn and read back.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <obs-nix-platform.h>
#include <obs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "capture/spout.hpp"
#include "capture/spout_gpu.hpp"
#include "capture/spout_plugin.hpp"
#include "capture/spout_sender.hpp"
#include "platform/shared_memory/test_namespace.hpp"
#include "render/gpu_compositor.hpp"

// Last: its macros (None, Bool) clash with the headers above.
#include <X11/Xlib.h>
#undef None
#undef Bool

namespace mirun::capture {
namespace {

namespace fs = std::filesystem;

// Must equal the id the plug-in registers: the module is loaded as a shared library, so the two
// share no constant.
constexpr const char* kSourceId = "mirun_spout_capture";

// Premultiplied BGRA: colour never above alpha; a transparent corner and a half-transparent band.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint8_t seed) {
    std::vector<uint8_t> px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t{y} * w + x) * 4];
            // The corner is tested first, then the band of eight rows that starts at half height;
            // everything else is opaque.
            uint8_t a = x < 16 && y < 16 ? 0 : y >= h / 2 && y < h / 2 + 8 ? 128 : 255;
            // At (160, 94) of 320 x 180 with seed 0, alpha is 128: blue is 127 * 128 / 255 = 63,
            // green 133 * 128 / 255 = 66 and red 254 * 128 / 255 = 127. Only red depends on the
            // seed, so two seeds give pictures of the same shape that still differ.
            p[0] = static_cast<uint8_t>((x * 255 / w) * a / 255);
            p[1] = static_cast<uint8_t>((y * 255 / h) * a / 255);
            p[2] = static_cast<uint8_t>(((x + y + seed) % 256) * a / 255);
            p[3] = a;
        }
    return px;
}

template <class F>
bool wait_until(F&& f) {
    // 500 tries with 20 ms between them, so about ten seconds plus the time f itself takes.
    // Polling is needed because libobs ticks its sources on its own thread.
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The largest channel difference and where it is.
std::string compare(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, uint32_t w, int* worst) {
    *worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        // Widened to int, since a difference of two bytes can be negative.
        int d = std::abs(int{got[i]} - int{want[i]});
        if (d > *worst) *worst = d, at = i;
    }
    // Turns the byte index back into a pixel: with w = 320, index 1290 is pixel 322, so (2, 1),
    // channel 2, which is red in BGRA. Equal pictures report 0 at (0, 0).
    return fmt::format("worst {} at ({}, {}) channel {}", *worst, at / 4 % w, at / 4 / w, at % 4);
}

// Starts libobs once for the whole suite, since the tests share the loaded module and the install
// folder. SetUpTestSuite returns early when a step fails and leaves the static members at their
// initial values; SetUp then turns those into a skip or a failure for each test.
class ObsPlugin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY")) return;
        shm_ = new platform::shm::TestNamespace;
        // The process id keeps parallel runs apart; the removal clears what an earlier process
        // with the same id may have left.
        root_ = fs::temp_directory_path() / fmt::format("mirun-obs-plugin-{}", ::getpid());
        fs::remove_all(root_);
        // Only the OBS folder and the prompt file are redirected below root_. The source stays as
        // looked up, so the tests install the plug-in that was really built.
        paths_ = spout_plugin_paths(std::nullopt);
        paths_.obs_folder = root_ / "config/obs-studio";
        paths_.prompt_file = root_ / "data/spout_prompt.json";
        fs::create_directories(*paths_.obs_folder);

        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        // libobs reads the platform and the display while it starts, so both are set before
        // obs_startup.
        obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
        obs_set_nix_platform_display(display_);
        if (!obs_startup("en-US", (root_ / "obs-config").c_str(), nullptr)) return;
        obs_video_info ovi{};
        ovi.graphics_module = "libobs-opengl";
        ovi.fps_num = 30;
        ovi.fps_den = 1;
        ovi.base_width = ovi.output_width = 320;
        ovi.base_height = ovi.output_height = 180;
        ovi.output_format = VIDEO_FORMAT_BGRA;
        ovi.colorspace = VIDEO_CS_SRGB;
        ovi.range = VIDEO_RANGE_FULL;
        ovi.scale_type = OBS_SCALE_BICUBIC;
        ovi.gpu_conversion = true;
        // This also starts the libobs graphics thread, which calls the source's video_tick;
        // without it the source's size would stay 0 and each wait for it would time out.
        video_reset_ = obs_reset_video(&ovi);
    }
    static void TearDownTestSuite() {
        // libobs goes first because its EGL context lives on this X connection. The shared-memory
        // namespace and the folder follow once nothing loaded uses them.
        if (obs_initialized()) obs_shutdown();
        if (display_) XCloseDisplay(display_);
        delete shm_;
        if (!root_.empty()) fs::remove_all(root_);
    }
    void SetUp() override {
        // No DISPLAY at all means a skip; a DISPLAY that cannot be opened fails the test at the
        // next check.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (test_obs_plugin.sh starts one)";
        ASSERT_NE(display_, nullptr);
        ASSERT_TRUE(obs_initialized());
        ASSERT_EQ(video_reset_, OBS_VIDEO_SUCCESS) << "libobs could not start its OpenGL module";
    }

    // What the source draws into a transparent target of its size, as BGRA rows.
    static std::vector<uint8_t> render(obs_source_t* src, uint32_t w, uint32_t h) {
        std::vector<uint8_t> out;
        // The gs_ calls below are valid only while this thread holds the graphics context, so each
        // path reaches obs_leave_graphics.
        obs_enter_graphics();
        gs_texrender_t* tr = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
        // If the target cannot be begun or the copy cannot be mapped, out stays empty.
        if (gs_texrender_begin(tr, w, h)) {
            // Over all zeros the plug-in's blend adds nothing to the source, so the target ends up
            // with the sender's premultiplied values themselves and can be compared with the
            // pattern.
            vec4 clear{};
            gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
            // One unit is one pixel, so a texture of the target's size is drawn without scaling.
            gs_ortho(0.0f, float(w), 0.0f, float(h), -100.0f, 100.0f);
            // The reset shields the picture from blend settings left by earlier drawing; the pop
            // gives them back.
            gs_blend_state_push();
            gs_reset_blend_state();
            obs_source_video_render(src);
            gs_blend_state_pop();
            gs_texrender_end(tr);
            // The render target lives on the GPU; a staging surface is the copy the CPU can map.
            gs_stagesurf_t* stage = gs_stagesurface_create(w, h, GS_BGRA);
            gs_stage_texture(stage, gs_texrender_get_texture(tr));
            uint8_t* data = nullptr;
            uint32_t pitch = 0;
            if (gs_stagesurface_map(stage, &data, &pitch)) {
                // A mapped row may be padded beyond w * 4 bytes. Only the pixels are taken, so 320
                // pixels give 1280 bytes and the result is packed like pattern().
                for (uint32_t y = 0; y < h; ++y) out.insert(out.end(), data + size_t{y} * pitch, data + size_t{y} * pitch + w * 4);
                gs_stagesurface_unmap(stage);
            }
            gs_stagesurface_destroy(stage);
        }
        gs_texrender_destroy(tr);
        obs_leave_graphics();
        return out;
    }

    // Loads the module from where the installer put it, once.
    static void load_installed_module() {
        // Whichever test comes first installs and loads; the later ones reuse the module, so each
        // test also works when run alone.
        if (module_) return;
        auto done = install_spout_plugin(paths_);
        ASSERT_TRUE(done) << done.error();
        auto file = paths_.destination() / "bin/64bit" / (std::string(kSpoutPluginName) + ".so");
        ASSERT_EQ(obs_open_module(&module_, file.c_str(), (paths_.destination() / "data").c_str()), MODULE_SUCCESS)
            << file;
        // Opening only loads the library and finds its exports; this call runs obs_module_load,
        // which registers the source.
        ASSERT_TRUE(obs_init_module(module_));
    }

    static inline platform::shm::TestNamespace* shm_ = nullptr;
    static inline fs::path root_;
    static inline SpoutPluginPaths paths_;
    static inline Display* display_ = nullptr;
    // Starts as a failure, so a setup that returned before obs_reset_video is not taken for a
    // success.
    static inline int video_reset_ = OBS_VIDEO_FAIL;
    static inline obs_module_t* module_ = nullptr;
};

// Has to run before any other test of this process: they install the plug-in too, and the "not
// installed" checks would then fail.
TEST_F(ObsPlugin, TheInstallerCopiesTheBuiltPluginAndASecondLookFindsIt) {
    ASSERT_TRUE(paths_.source && fs::is_regular_file(*paths_.source / "bin/64bit" / (std::string(kSpoutPluginName) + ".so")))
        << "the built plug-in is not where the installer looks";
    auto before = get_spout_status(paths_);
    EXPECT_TRUE(before.obs_detected);
    EXPECT_FALSE(before.already_installed);
    EXPECT_TRUE(before.should_prompt);
    load_installed_module();
    auto after = get_spout_status(paths_);
    EXPECT_TRUE(after.already_installed);
    EXPECT_FALSE(after.should_prompt);
    // Installing again while the module is loaded replaces its files without touching the loaded
    // one, which the next test goes on using.
    auto again = install_spout_plugin(paths_);
    EXPECT_TRUE(again) << again.error();
}

TEST_F(ObsPlugin, TheSourceListsTheSendersAndShowsMirunOut) {
    load_installed_module();
    auto out = create_spout_sender("Mirun Out", 320, 180);
    ASSERT_TRUE(out) << out.error();
    // A different size from the first sender, so a switch of senders shows in the source's width
    // and height.
    auto made = create_spout_sender("Other Sender", 64, 48);
    ASSERT_TRUE(made) << made.error();
    // Held in an optional so the sender can be ended in the middle of the test.
    std::optional<SpoutSender> other(std::move(*made));
    auto first = pattern(320, 180, 0);
    ASSERT_TRUE(upload_spout_frame(*out, first));
    ASSERT_TRUE(upload_spout_frame(*other, pattern(64, 48, 7)));

    bool ours = false;
    const char* id = nullptr;
    for (size_t i = 0; obs_enum_source_types(i, &id); ++i) ours |= std::string(id) == kSourceId;
    ASSERT_TRUE(ours) << "the module registered no source";
    EXPECT_STREQ(obs_source_get_display_name(kSourceId), "Spout2 Capture");

    // Asked for by id, with no source created: the plug-in's properties function gets no instance
    // and uses none.
    obs_properties_t* props = obs_get_source_properties(kSourceId);
    obs_property_t* list = obs_properties_get(props, "sender");
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    // Copied into strings, because the list's text goes away with the properties.
    for (size_t i = 0; i < obs_property_list_item_count(list); ++i) names.push_back(obs_property_list_item_string(list, i));
    obs_properties_destroy(props);
    EXPECT_EQ(names, (std::vector<std::string>{"Mirun Out", "Other Sender"}));

    // No settings: the default sender is "Mirun Out".
    obs_source_t* src = obs_source_create(kSourceId, "capture", nullptr, nullptr);
    ASSERT_NE(src, nullptr);
    // The size leaves 0 only after a tick has found the sender and opened its picture; before that
    // a render draws nothing.
    ASSERT_TRUE(wait_until([&] { return obs_source_get_width(src) == 320 && obs_source_get_height(src) == 180; }));
    int worst = 0;
    auto got = render(src, 320, 180);
    ASSERT_EQ(got.size(), first.size());
    auto where = compare(got, first, 320, &worst);
    // One step of tolerance per channel allows for rounding on the GPU.
    EXPECT_LE(worst, 1) << where;

    // A new frame of the sender replaces the shown one.
    auto second = pattern(320, 180, 90);
    ASSERT_TRUE(upload_spout_frame(*out, second));
    // A render uploads only if a tick has passed since the last upload, so the old frame may show
    // for a while. It cannot pass for the new one: going from seed 0 to 90 moves red by 90 or 166
    // in opaque pixels.
    ASSERT_TRUE(wait_until([&] {
        auto g = render(src, 320, 180);
        compare(g, second, 320, &worst);
        return worst <= 1;
    })) << "the second frame never showed";

    // Another sender by name, then none: the source follows, and shows nothing once it is gone.
    obs_data_t* s = obs_data_create();
    obs_data_set_string(s, "sender", "Other Sender");
    obs_source_update(src, s);
    // The source has taken over the values, so the test gives up its own reference.
    obs_data_release(s);
    EXPECT_TRUE(wait_until([&] { return obs_source_get_width(src) == 64 && obs_source_get_height(src) == 48; }));
    // Ends the sender; the next tick finds no info for its name and sets the size to 0.
    other.reset();
    EXPECT_TRUE(wait_until([&] { return obs_source_get_width(src) == 0; }));
    obs_source_release(src);
}

// Another process's sender rewrites its header or shrinks its block while OBS draws it.
TEST_F(ObsPlugin, ASenderThatChangesItsPictureUnderTheSourceIsReopened) {
    load_installed_module();
    auto made = create_spout_sender("Shifty", 64, 48);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(upload_spout_frame(*made, pattern(64, 48, 3)));
    auto info = read_sender_info("Shifty");
    ASSERT_TRUE(info);
    // A second mapping of the sender's block, through which the test changes the header without
    // going through the sender's code.
    auto view = platform::shm::SharedMemoryBlock::open_existing(spout_texture_block_name(info->share_handle));
    ASSERT_TRUE(view);
    // Writes 32 bits at a byte offset; the uses below put the width at 4 and the height at 8.
    const auto put = [&](size_t at, uint32_t v) { std::memcpy(view->data() + at, &v, 4); };
    // Shrinking the block takes a file path, which the mapping does not give, so the object is
    // looked up by name.
    std::string path;
    for (const auto& n : shm_->objects())
        if (n.find("SpoutTexture") != std::string::npos) path = "/dev/shm/" + n;
    ASSERT_FALSE(path.empty());
    const size_t whole = view->size();

    obs_data_t* s = obs_data_create();
    obs_data_set_string(s, "sender", "Shifty");
    obs_source_t* src = obs_source_create(kSourceId, "shifty", s, nullptr);
    obs_data_release(s);
    ASSERT_NE(src, nullptr);
    ASSERT_TRUE(wait_until([&] { return obs_source_get_width(src) == 64; }));
    (void)render(src, 64, 48);
    // 4096 x 4096 pixels would need 67,108,864 bytes, while the block was made for 64 x 48, or
    // 12,288 bytes of pixels. A reader that believed the header would run far past the end.
    put(4, 4096);
    put(8, 4096);
    // The pictures are thrown away: what matters is that drawing survives. Several rounds give
    // ticks a chance to reopen the picture in between.
    for (int i = 0; i < 5; ++i) (void)render(src, 64, 48);
    put(4, 64);
    put(8, 48);
    // Touching a mapped page that lies wholly past the end of the file raises SIGBUS, so an
    // unguarded copy of the pixels would end the process here.
    ASSERT_EQ(truncate(path.c_str(), 100), 0);
    for (int i = 0; i < 5; ++i) (void)render(src, 64, 48);
    // The bytes cut off come back as zeros, so the header is written again and a new picture
    // uploaded.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(whole)), 0);
    put(0, 0x5854'524d);
    put(4, 64);
    put(8, 48);
    // Seed 11 instead of 3, so a texture kept from before the changes cannot pass as the recovered
    // picture.
    auto again = pattern(64, 48, 11);
    ASSERT_TRUE(upload_spout_frame(*made, again));
    int worst = 0;
    std::string where;
    EXPECT_TRUE(wait_until([&] {
        where = compare(render(src, 64, 48), again, 64, &worst);
        return worst <= 1;
    })) << "the sender never showed again: " << where;
    obs_source_release(src);
}

// The program's own output: the GPU compositor announces "Mirun Out" and publishes each canvas;
// OBS shows what the compositor composed.
TEST_F(ObsPlugin, TheSourceShowsTheCompositorsCanvas) {
    load_installed_module();
    auto device = render::create_d3d11_device();
    ASSERT_TRUE(device) << device.error();
    // Named like the plug-in's default sender, so the source below finds it without settings.
    auto g = render::GpuCompositor::create("Mirun Out", 320, 180, *device, false, spout_sender_registrar());
    ASSERT_TRUE(g) << g.error();
    // Two overlapping layers with transparent parts, one of them masked round, over a transparent canvas.
    std::vector<render::GpuLayer> layers;
    for (int i = 0; i < 2; ++i) {
        auto px = std::make_shared<std::vector<uint8_t>>(pattern(160, 90, static_cast<uint8_t>(40 * i)));
        render::GpuLayer l;
        l.source = render::PixelsSource{px, static_cast<uint64_t>(i + 1), 160, 90, render::PixelFormat::bgra};
        // Gives {0.1, 0.1, 0.5, 0.5} for the first layer and {0.4, 0.3, 0.5, 0.5} for the second.
        l.rect = {0.1f + 0.3f * i, 0.1f + 0.2f * i, 0.5f, 0.5f};
        l.mask = static_cast<uint8_t>(i);
        l.border_width = 2;
        l.alpha = true;  // the half-transparent band stays half-transparent
        layers.push_back(std::move(l));
    }
    ASSERT_TRUE((*g)->render(layers));
    // The expected picture is what the compositor really produced, so the test judges the way to
    // OBS and not the composition.
    auto canvas = (*g)->readback_vcam_frame();
    ASSERT_TRUE(canvas) << canvas.error();
    // Counts alpha bytes only, from index 3 in steps of 4. A blank or fully opaque canvas would
    // match too easily and would not show whether premultiplied colour is kept.
    size_t opaque = 0, partial = 0;
    for (size_t i = 3; i < canvas->data.size(); i += 4) {
        opaque += canvas->data[i] == 255;
        partial += canvas->data[i] > 0 && canvas->data[i] < 255;
    }
    ASSERT_GT(opaque, 5000u);
    ASSERT_GT(partial, 100u);  // where premultiplied colour shows

    obs_source_t* src = obs_source_create(kSourceId, "canvas", nullptr, nullptr);
    ASSERT_NE(src, nullptr);
    int worst = 0;
    std::string where;
    EXPECT_TRUE(wait_until([&] {
        // No render until a tick has opened the canvas, as there would be nothing to compare.
        if (obs_source_get_width(src) != 320) return false;
        where = compare(render(src, 320, 180), canvas->data, 320, &worst);
        return worst <= 1;
    })) << where;
    obs_source_release(src);
}

}  // namespace
}  // namespace mirun::capture
