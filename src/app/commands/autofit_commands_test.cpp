#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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
    f.data.assign(256 * 256 * 4, 0);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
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
    void SetUp() override {
        base::env::unset_value("MIRUN_AUTOFIT");
        auto& st = *app_.shared;
        auto layers = st.layers.lock();
        layers->push_back(default_layer(LayerKind::selected_source, "WGC monitor 0", 0));
        layers->back().alpha = true;
        layers->push_back(default_layer(LayerKind::image, "image:1", 1));
        layers->push_back(default_layer(LayerKind::spout_sender, "Spout: Avatar 1", 2));
        st.layer_frames.lock()->insert_or_assign("WGC monitor 0", person());
    }
    void serve() {
        ticks_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                serve_autofit_request(*app_.shared);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void TearDown() override { base::env::unset_value("MIRUN_AUTOFIT"); }
    std::jthread ticks_;
};

TEST_F(AutofitCommands, FitsTheLayerAndAppliesTheFramingWithinTheClamps) {
    serve();
    auto r = invoke("auto_fit_avatar", R"({"idx":0,"shot":"Bust"})");
    ASSERT_TRUE(r.ok) << r.text;
    auto j = nlohmann::ordered_json::parse(r.text);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"layer", "report", "error"}));
    EXPECT_EQ(j["layer"], "WGC monitor 0");
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_EQ(j["report"]["requested_shot"], "up");  // "Bust" is no shot name: up
    EXPECT_EQ(j["report"]["path"], "neck");
    float scale = j["report"]["scale"];
    auto layer = app_.shared->layers.lock()->front();
    EXPECT_FLOAT_EQ(layer.avatar_scale, std::clamp(scale, 0.2f, 6.0f));
    EXPECT_GT(layer.avatar_scale, 1.0f);
    EXPECT_LE(std::abs(layer.avatar_offset[1]), 0.5f);
}

TEST_F(AutofitCommands, FitAllSkipsImagesAndReportsLayersWithoutPictures) {
    serve();
    auto r = invoke("auto_fit_avatar_all", R"({"shot":"shoulder"})");
    ASSERT_TRUE(r.ok) << r.text;
    auto j = nlohmann::json::parse(r.text);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["report"]["requested_shot"], "shoulder");
    EXPECT_EQ(j[1]["layer"], "Spout: Avatar 1");
    EXPECT_TRUE(j[1]["report"].is_null());
    EXPECT_EQ(j[1]["error"], "映像フレームがまだありません");
    EXPECT_EQ(app_.shared->layers.lock()->back().avatar_scale, 1.0f);
}

TEST_F(AutofitCommands, RefusalsOfTheCommandItself) {
    serve();
    EXPECT_EQ(invoke("auto_fit_avatar", R"({"idx":7})").text, "レイヤーが選択されていません");
    base::env::set_value("MIRUN_AUTOFIT", "0");
    EXPECT_EQ(invoke("auto_fit_avatar", R"({"idx":0})").text, "自動フィットは無効化されています");
    base::env::set_value("MIRUN_AUTOFIT", "00");
    EXPECT_TRUE(invoke("auto_fit_avatar", R"({"idx":0})").ok);
    {
        auto layers = app_.shared->layers.lock();
        layers->erase(layers->begin());
        layers->pop_back();
    }
    EXPECT_EQ(invoke("auto_fit_avatar_all").text, "対象のレイヤーがありません");
}

TEST_F(AutofitCommands, WithoutACompositorTickTheCommandGivesUpAfterTwoSeconds) {
    auto r = invoke("auto_fit_avatar", R"({"idx":0})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "映像フレームを取得できませんでした（キャプチャ中か確認してください）");
}

}  // namespace
}  // namespace mirun::app::commands
