/*
 * Runs the auto-fit steps on small pictures drawn in memory, from mask to report. Most cases draw
 * a figure through its alpha bytes, analyse it and compare the framing or the report with values
 * that follow from the figure's measures. Others feed in pictures without a usable head, or
 * hand-made refusals and masks, to pin down messages, JSON text and the debug file.
 */
#include "capture/autofit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace mirun::capture {
namespace {

// A person drawn in alpha on a transparent 256 x 256 BGRA frame: a round head, a neck and a body
// whose bottom lies at body_end (256 = down to the frame's edge).
struct Figure {
    int head_r = 30, head_cy = 70, neck_end = 115, neck_half = 12, body_half = 70;
};
// Only alpha is written, which suffices because alpha_layer makes the mask ignore colour.
base::VideoFrame silhouette(int body_end, Figure fig = {}) {
    base::VideoFrame f;
    f.width = f.height = 256;
    f.data.assign(256 * 256 * 4, 0);
    auto set = [&](int x, int y) { f.data[(static_cast<size_t>(y) * 256 + x) * 4 + 3] = 255; };
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            bool head = (x - 128) * (x - 128) + (y - fig.head_cy) * (y - fig.head_cy) <= fig.head_r * fig.head_r;
            // The neck starts at the head's centre, so the two overlap and leave no gap between
            // them.
            bool neck = y >= fig.head_cy && y < fig.neck_end && std::abs(x - 128) <= fig.neck_half;
            bool body = y >= fig.neck_end && y < body_end && std::abs(x - 128) <= fig.body_half;
            if (head || neck || body) set(x, y);
        }
    return f;
}

AutofitLayer alpha_layer() {
    AutofitLayer l;
    l.alpha = true;
    return l;
}

TEST(Autofit, RefusesEmptyUnkeyedAndNecklessPictures) {
    base::VideoFrame clear;
    clear.width = clear.height = 64;
    clear.data.assign(64 * 64 * 4, 0);
    // Grid 256 on a 64-pixel picture still gives 64 x 64 cells, one per pixel.
    auto r = analyze_autofit(build_fg_mask(clear, alpha_layer(), 256));
    ASSERT_TRUE(std::holds_alternative<AutofitRefusal>(r));
    EXPECT_EQ(std::get<AutofitRefusal>(r).kind, RefusalKind::NoSubject);
    EXPECT_EQ(std::get<AutofitRefusal>(r).coverage, 0.0f);

    AutofitLayer plain;  // no alpha, no chroma: every cell is the subject
    auto not_keyed = analyze_autofit(build_fg_mask(clear, plain, 256));
    ASSERT_TRUE(std::holds_alternative<AutofitRefusal>(not_keyed));
    EXPECT_EQ(std::get<AutofitRefusal>(not_keyed).kind, RefusalKind::NotKeyed);
    EXPECT_EQ(std::get<AutofitRefusal>(not_keyed).coverage, 1.0f);

    AutofitLayer auto_key;  // auto key that found no colour: every sampled cell counts
    auto_key.chroma = auto_key.chroma_auto = true;
    // With key_color left at 0 each pixel scores -1, which just meets the threshold of -1 and
    // counts as subject.
    auto_key.threshold = -1;
    EXPECT_EQ(std::get<AutofitRefusal>(analyze_autofit(build_fg_mask(clear, auto_key, 256))).kind, RefusalKind::NotKeyed);

    // 160 of 4096 cells are 3.9% coverage, enough to pass as a subject, but rows 30 to 33 span
    // only 3, under the 4 that the neck search needs.
    base::VideoFrame strip = clear;  // four rows of subject: no neck to find
    for (int y = 30; y < 34; ++y)
        for (int x = 10; x < 50; ++x) strip.data[(y * 64 + x) * 4 + 3] = 255;
    auto neckless = analyze_autofit(build_fg_mask(strip, alpha_layer(), 256));
    ASSERT_TRUE(std::holds_alternative<AutofitRefusal>(neckless));
    EXPECT_EQ(std::get<AutofitRefusal>(neckless).kind, RefusalKind::NoNeck);

    EXPECT_EQ(refusal_text({RefusalKind::NoSubject, 0.0123f}),
              "被写体が見つかりません（被写体率 1.2%・キャプチャ中か確認してください）");
    EXPECT_EQ(refusal_text({RefusalKind::NotKeyed, 0.995f}),
              "背景が抜けていません（被写体率 99.5%・背景透過/クロマキーを確認してください）");
    EXPECT_EQ(refusal_text({RefusalKind::NoNeck, 0.5f}), "頭の位置を判定できませんでした");
    // The report drops the coverage of a NoNeck refusal even when one is given.
    EXPECT_EQ(refusal_report({RefusalKind::NoNeck, 0.5f}, 2).coverage, 0.0f);
}

TEST(Autofit, FindsHeadAndNeckOfASilhouette) {
    auto mask = build_fg_mask(silhouette(200), alpha_layer(), 256);
    ASSERT_EQ(mask.w, 256u);
    auto r = analyze_autofit(mask);
    ASSERT_TRUE(std::holds_alternative<AutofitAnalysis>(r));
    auto a = std::get<AutofitAnalysis>(r);
    EXPECT_NEAR(a.head_cx, 128.5f / 256, 0.01f);
    // Row 40 holds a single cell, below the noise limit of 2, so the head is found at row 41; the
    // tolerance of 0.01 is about 2.5 rows.
    EXPECT_NEAR(a.head_top, 40.0f / 256, 0.01f);
    // The percentile picks 59 cells rather than the full 61, a difference of 0.008.
    EXPECT_NEAR(a.head_w, 61.0f / 256, 0.02f);
    EXPECT_NEAR(a.body_bottom, 200.0f / 256, 0.01f);
    // The body is 141 cells wide, so the ratio is 141 / 59 = 2.39.
    EXPECT_GT(a.shoulder_ratio, 2.0f);
    EXPECT_FALSE(a.touches_bottom);
    EXPECT_FALSE(a.touches_left);
}

TEST(Autofit, EachShotIsFramedWithinTheClamps) {
    auto a = std::get<AutofitAnalysis>(analyze_autofit(build_fg_mask(silhouette(256), alpha_layer(), 256)));
    FitGeometry geo{1.0f, 1.0f, 1};  // a circle box over a square source
    float last_scale = 100;
    for (uint8_t shot = 0; shot < 4; ++shot) {
        auto fr = autofit_with_fallback(a, geo, shot);
        EXPECT_GE(fr.scale, 0.2f);
        EXPECT_LE(fr.scale, 6.0f);
        EXPECT_LE(std::abs(fr.offset_x), 0.5f);
        EXPECT_LE(std::abs(fr.offset_y), 0.5f);
        // A shot that fell back carries another shot's number or "reset", so its scale says
        // nothing about the order.
        if (fr.shot == shot) {
            EXPECT_LE(fr.scale, last_scale) << "a wider shot never zooms in further";
            last_scale = fr.scale;
        }
    }
    auto up = autofit_with_fallback(a, geo, 0);
    EXPECT_EQ(up.shot, 0);
    EXPECT_EQ(up.reason, kFits);
    // Here the head's height is the limit: rows 43 to 100 are 58 of 256, and 0.9 / 0.2266 gives
    // about 3.97.
    EXPECT_GT(up.scale, 1.0f);
}

// A close-up cut by the frame's bottom edge: "waist" would need the window past the bottom, so the
// tighter shots are tried; the first that fits zooms in, which a fallback never does: reset.
TEST(Autofit, BottomTouchingWaistFallsBackToReset) {
    // The head measures 127 of 256 cells across. Waist gets scale 0.9 / (0.496 * 2.05) = 0.88, a
    // window 1.13 high that ends near 1.13, below the picture. Bust fits at 0.9 / (0.496 * 1.5) =
    // 1.21, but as a fallback above 1 it becomes the reset.
    Figure close{.head_r = 64, .head_cy = 90, .neck_end = 175, .neck_half = 22, .body_half = 110};
    auto a = std::get<AutofitAnalysis>(analyze_autofit(build_fg_mask(silhouette(256, close), alpha_layer(), 256)));
    ASSERT_TRUE(a.touches_bottom);
    FitGeometry geo{1.0f, 1.0f, 0};
    auto fr = autofit_with_fallback(a, geo, 3);
    EXPECT_EQ(fr.shot, kShotReset);
    EXPECT_EQ(fr.scale, 1.0f);
    EXPECT_EQ(fr.offset_x, 0.0f);
    EXPECT_EQ(fr.offset_y, 0.0f);
    // The reason belongs to the waist shot that was asked for, although the result is the reset.
    EXPECT_EQ(kFallbackNames[fr.reason], "bottom_clipped");
    auto report = success_report(a, fr, geo, 3);
    EXPECT_EQ(report.shot, "reset");
    EXPECT_EQ(report.requested_shot, "waist");
    EXPECT_EQ(report.shot_fallback, "bottom_clipped");

    auto own = autofit_with_fallback(a, geo, 3, true);  // no fallback: the waist framing as it is
    EXPECT_EQ(own.shot, 3);
    EXPECT_EQ(kFallbackNames[own.reason], "bottom_clipped");
    EXPECT_NE(own.scale, 1.0f);
}

TEST(Autofit, ReportKeysComeInTheirFixedOrder) {
    auto a = std::get<AutofitAnalysis>(analyze_autofit(build_fg_mask(silhouette(200), alpha_layer(), 256)));
    FitGeometry geo{1.0f, 1.0f, 0};
    auto text = serialize_autofit_report(success_report(a, autofit_with_fallback(a, geo, 1), geo, 1));
    const char* keys[] = {"scale",  "offset_x",       "offset_y",      "path",           "coverage",    "head_w",
                          "head_h", "head_cx",        "head_top",      "shot",           "requested_shot",
                          "shot_fallback", "shoulder_ratio", "body_bottom", "win_u0", "win_u1", "win_v0", "win_v1"};
    size_t at = 0;
    for (const char* k : keys) {
        // Each search starts where the previous key was found, so a key that comes too early is
        // missed and fails the test. The quotes and colon keep "shot" from matching inside
        // "requested_shot".
        size_t found = text.find(std::string("\"") + k + "\":", at);
        ASSERT_NE(found, std::string::npos) << k << " in " << text;
        at = found;
    }
    EXPECT_NE(text.find("\"path\":\"neck\""), std::string::npos);
    auto refused = serialize_autofit_report(refusal_report({RefusalKind::NoSubject, 0.25f}, 0));
    // Compared in full: the framing fields stay 0 in a refusal, and a missing fallback is a bare
    // null, not a quoted string.
    EXPECT_EQ(refused,
              R"({"scale":0,"offset_x":0,"offset_y":0,"path":"refused_no_subject","coverage":0.25,"head_w":0,"head_h":0,)"
              R"("head_cx":0,"head_top":0,"shot":"up","requested_shot":"up","shot_fallback":null,"shoulder_ratio":0,)"
              R"("body_bottom":0,"win_u0":0,"win_u1":0,"win_v0":0,"win_v1":0})");
}

TEST(Autofit, DebugDumpNamesTheFileAfterTheLayer) {
    auto dir = std::filesystem::temp_directory_path() / "mirun-autofit-dump-test";
    // Files left by an earlier run would break the count of one below.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    FgMask m{2, 1, {1, 0}};
    dump_autofit_debug(dir.string(), "Spout: Avatar 1", m, refusal_report({RefusalKind::NoSubject, 0}, 0));
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    // The colon and both spaces each turn into an underscore; only the start is compared because a
    // time in milliseconds follows.
    EXPECT_EQ(names[0].rfind("mirun-autofit-Spout__Avatar_1-", 0), 0u) << names[0];
    // The header takes 11 bytes and the two cells three each, 17 in all.
    EXPECT_EQ(std::filesystem::file_size(dir / names[0]), std::string("P6\n2 1\n255\n").size() + 6);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirun::capture
