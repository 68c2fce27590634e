/*
 * Drives the auto-fit commands from the posted arguments to the JSON reply, with the test standing
 * in for the compositor. A command leaves its request in a slot of the shared state,
 * serve_autofit_request takes it from there, and the reply follows from a waiting thread. Tests
 * that need results call serve() first, which polls the slot on a thread. Others leave the slot
 * unserved or serve it once by hand, to show that calling a command never waits for the
 * compositor.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <future>
#include <memory>
#include <thread>

#include "app/commands/command_table_test_fixture.hpp"
#include "app/compose/autofit_serve.hpp"
#include "base/env_test_support.hpp"

namespace mirun::app::commands {
namespace {

// A person in alpha: head, neck and a body ending above the frame's bottom.
base::VideoFrame person() {
    base::VideoFrame f;
    f.width = f.height = 256;
    // The buffer starts fully transparent, and below only the fourth byte of a pixel, its alpha,
    // is set.
    f.data.assign(256 * 256 * 4, 0);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            // The head is a disc of radius 30 around (128, 70), so it covers rows 40 to 100 and
            // overlaps the neck, which starts at row 95. The body takes rows 115 to 199, leaving
            // 56 empty rows beneath it.
            bool head = (x - 128) * (x - 128) + (y - 70) * (y - 70) <= 900;
            bool neck = y >= 95 && y < 115 && std::abs(x - 128) <= 12;
            bool body = y >= 115 && y < 200 && std::abs(x - 128) <= 70;
            if (head || neck || body) f.data[(static_cast<size_t>(y) * 256 + x) * 4 + 3] = 255;
        }
    return f;
}

// The compositor's part: serve the request slot as each tick does, until the test ends.
class AutofitCommands : public CommandTableTest {
protected:
    // The order matters, since the tests address layers by index: 0 is the monitor and the only
    // one with a frame, 1 is an image, 2 is a Spout layer without a picture.
    void SetUp() override {
        base::env::unset_value("MIRUN_AUTOFIT");
        auto& st = *app_.shared;
        auto layers = st.layers.lock();
        layers->push_back(default_layer(LayerKind::selected_source, "WGC monitor 0", 0));
        layers->back().alpha = true;
        layers->push_back(default_layer(LayerKind::image, "image:1", 1));
        layers->push_back(default_layer(LayerKind::spout_sender, "Spout: Avatar 1", 2));
        st.compose.layer_frames.lock()->insert_or_assign("WGC monitor 0", person());
    }
    // Not started by SetUp, so a test can choose to run with no compositor at all.
    void serve() {
        ticks_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                serve_autofit_request(*app_.shared);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void TearDown() override { base::env::unset_value("MIRUN_AUTOFIT"); }
    // The call returns at once; its answer comes later from another thread.
    struct Call {
        bool answered_in_call = false;
        std::future<platform::shell::CommandReply> answer;
    };
    // The promise is shared with the callback because the answer may come after this function has
    // returned.
    Call call(std::string_view name, std::string_view args = "{}") {
        auto promise = std::make_shared<std::promise<platform::shell::CommandReply>>();
        Call c{false, promise->get_future()};
        invoke_handler(app_, command_table(), name, args, [promise](auto r) { promise->set_value(std::move(r)); });
        // A zero wait only polls, so this tells whether the reply was already there when the
        // handler returned.
        c.answered_in_call = c.answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return c;
    }
    platform::shell::CommandReply answer(std::string_view name, std::string_view args = "{}") {
        return call(name, args).answer.get();
    }
    // Destroying the jthread requests a stop and joins it. As a member of the derived class it
    // goes before the base's app_, which its loop uses.
    std::jthread ticks_;
};

TEST_F(AutofitCommands, FitsTheLayerAndAppliesTheFramingWithinTheClamps) {
    serve();
    auto r = answer("auto_fit_avatar", R"({"idx":0,"shot":"Bust"})");
    ASSERT_TRUE(r.ok) << r.text;
    auto j = nlohmann::ordered_json::parse(r.text);
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they were written, so this checks their order too; plain
    // nlohmann::json would sort them.
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"layer", "report", "error"}));
    EXPECT_EQ(j["layer"], "WGC monitor 0");
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_EQ(j["report"]["requested_shot"], "up");  // "Bust" is no shot name: up
    EXPECT_EQ(j["report"]["path"], "neck");
    float scale = j["report"]["scale"];
    auto layer = app_.shared->layers.lock()->front();
    // The report holds the unclamped scale, so the same clamp is applied here before comparing it
    // with the layer.
    EXPECT_FLOAT_EQ(layer.avatar_scale, std::clamp(scale, 0.2f, 6.0f));
    EXPECT_GT(layer.avatar_scale, 1.0f);
    EXPECT_LE(std::abs(layer.avatar_offset[1]), 0.5f);
}

TEST_F(AutofitCommands, FitAllSkipsImagesAndReportsLayersWithoutPictures) {
    serve();
    auto r = answer("auto_fit_avatar_all", R"({"shot":"shoulder"})");
    ASSERT_TRUE(r.ok) << r.text;
    auto j = nlohmann::json::parse(r.text);
    // Three layers give two entries: "image:1" is skipped, and the Spout layer is reported
    // although it has no picture.
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["report"]["requested_shot"], "shoulder");
    EXPECT_EQ(j[1]["layer"], "Spout: Avatar 1");
    EXPECT_TRUE(j[1]["report"].is_null());
    EXPECT_EQ(j[1]["error"], "映像フレームがまだありません");
    // The last layer got an error instead of a report, so its scale must be untouched.
    EXPECT_EQ(app_.shared->layers.lock()->back().avatar_scale, 1.0f);
}

TEST_F(AutofitCommands, RefusalsOfTheCommandItself) {
    serve();
    EXPECT_EQ(answer("auto_fit_avatar", R"({"idx":7})").text, "レイヤーが選択されていません");
    EXPECT_EQ(answer("auto_fit_avatar", R"({"idx":0,"shot":5})").text,
              "invalid args `shot` for command `auto_fit_avatar`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(answer("auto_fit_avatar", R"({"shot":"up"})").text,
              "invalid args `idx` for command `auto_fit_avatar`: command auto_fit_avatar missing required key idx");
    base::env::set_value("MIRUN_AUTOFIT", "0");
    EXPECT_EQ(answer("auto_fit_avatar", R"({"idx":0})").text, "自動フィットは無効化されています");
    // Only the exact text "0" switches the feature off; "00" leaves it on.
    base::env::set_value("MIRUN_AUTOFIT", "00");
    EXPECT_TRUE(answer("auto_fit_avatar", R"({"idx":0})").ok);
    {
        auto layers = app_.shared->layers.lock();
        // Dropping the first and last layers leaves just "image:1", which fit-all skips, so the
        // key list ends up empty.
        layers->erase(layers->begin());
        layers->pop_back();
    }
    EXPECT_EQ(answer("auto_fit_avatar_all").text, "対象のレイヤーがありません");
}

// No compositor runs at all: the call still returns, and the answer comes once the wait is over.
TEST_F(AutofitCommands, TheCallReturnsWithoutWaitingForTheCompositor) {
    // serve() is not called, so each round lasts the full reply wait of 2 s.
    for (const char* name : {"auto_fit_avatar", "auto_fit_avatar_all"}) {
        auto c = call(name, R"({"idx":0})");
        EXPECT_FALSE(c.answered_in_call) << name;
        auto r = c.answer.get();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "映像フレームを取得できませんでした（キャプチャ中か確認してください）");
    }
    EXPECT_TRUE(app_.shared->compose.autofit_request.lock()->has_value()) << "the request waits for a tick";
}

// The compositor is in the middle of a slow read-back for one request when the page asks again:
// leaving the new request does not wait for the one being served.
TEST_F(AutofitCommands, ANewRequestDoesNotWaitForTheOneBeingServed) {
    // The entry makes serving this layer go through the read-back function, which is where the
    // test can hold it up.
    app_.shared->compose.decoded_textures.lock()->insert_or_assign("Spout: Avatar 1", DecodedTexture{});
    std::promise<void> reading, release;
    auto released = release.get_future().share();
    // Signals that the read-back has begun, then blocks until released. It may run only once,
    // because a second set_value on the same promise would throw.
    const TextureReadback slow = [&](const std::string&) -> std::expected<base::VideoFrame, std::string> {
        reading.set_value();
        released.wait();
        return std::unexpected("gone");
    };
    auto first = call("auto_fit_avatar", R"({"idx":2})");
    std::jthread compositor([&] { serve_autofit_request(*app_.shared, slow); });
    // Makes sure the first request has left the slot and is being served before the second is
    // made.
    reading.get_future().wait();
    // Run on another thread so that a call stuck behind the compositor shows up as a failed 10 s
    // wait instead of hanging the test here.
    auto second = std::async(std::launch::async, [&] { return call("auto_fit_avatar", R"({"idx":0})"); });
    const bool returned = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before the check, whatever its outcome: the compositor thread, and a second call
    // stuck behind it, could not finish otherwise.
    release.set_value();
    EXPECT_TRUE(returned) << "the call waited for the compositor";
    compositor.join();
    // The page gets the general text for a missing picture; the read-back's own "gone" does not
    // reach it.
    EXPECT_EQ(first.answer.get().text, R"({"layer":"Spout: Avatar 1","report":null,"error":"映像フレームがまだありません"})");
    serve();
    EXPECT_TRUE(second.get().answer.get().ok) << "the newer request is served on the next tick";
}

}  // namespace
}  // namespace mirun::app::commands
