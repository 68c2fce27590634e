/*
 * Checks the choice, caching and placing of name cards against a real rasteriser. The caching
 * tests feed successive frames through one cache and watch its render counter, so their steps
 * build on each other and the expected counts are running totals. The placement and width tests
 * are plain arithmetic and need no fonts.
 */
#include "app/namecard/layer_cards.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace mirun::app {
namespace {

// Created once and shared by the tests, since listing the installed fonts is work worth doing
// once. Null means creation failed, and tests that need cards assert on it first.
const NamecardRasterizer* rasterizer_or_null() {
    static auto r = NamecardRasterizer::create();
    return r ? &*r : nullptr;
}

// On the 1280 px canvas used below, the default width of 0.25 is 320 px.
LayerState layer(LayerKind kind, std::string name, std::string display, float w = 0.25f) {
    LayerState l = default_layer(kind, std::move(name), 0);
    l.display_name = std::move(display);
    l.rect = {0.1f, 0.1f, w, 0.3f};
    return l;
}

// Keeps the cache and style from one frame to the next. A fresh instance starts again with zero
// renders.
struct Cards {
    NamecardCache cache;
    NamecardSettings style;
    std::unordered_map<std::string, NamecardBitmap> frame(const std::vector<LayerState>& layers, bool share = false,
                                                          NamecardPath path = NamecardPath::gpu) {
        return render_namecards(layers, style, rasterizer_or_null(), cache, share, 1280, path);
    }
};

TEST(NamecardLayers, CardsAreRenderedOnlyWhenWhatTheyShowChanges) {
    ASSERT_TRUE(rasterizer_or_null());
    Cards c;
    std::vector<LayerState> layers{layer(LayerKind::peer, "peer:a1", "Alice"), layer(LayerKind::peer, "peer:b2", "Bob")};
    // Two layers over 300 frames cost two renders, one for each new key.
    for (int tick = 0; tick < 300; ++tick) ASSERT_EQ(c.frame(layers).size(), 2u);
    EXPECT_EQ(c.cache.renders, 2u);
    const auto first = c.frame(layers).at("peer:a1").pixels;

    layers[0].rect.w += 1.0f / 1280;  // 320 -> 321 px: the same width bucket
    EXPECT_EQ(c.frame(layers).at("peer:a1").pixels, first);
    EXPECT_EQ(c.cache.renders, 2u);
    // Now 325 px: 325 x 0.25 = 81.25 rounds to bucket 81 instead of 80, so this one card is
    // rendered again.
    layers[0].rect.w += 4.0f / 1280;
    c.frame(layers);
    EXPECT_EQ(c.cache.renders, 3u);

    // The whole style is part of the key. Two shown cards bring the count from 3 to 5, and the
    // second frame adds nothing.
    c.style.offset_y = 40;  // any change of the style renders every shown card once
    c.frame(layers);
    c.frame(layers);
    EXPECT_EQ(c.cache.renders, 5u);

    layers[1].visible = false;  // hidden: no card, entry kept
    EXPECT_FALSE(c.frame(layers).contains("peer:b2"));
    layers[1].visible = true;
    EXPECT_TRUE(c.frame(layers).contains("peer:b2"));
    EXPECT_EQ(c.cache.renders, 5u);

    layers.pop_back();  // a removed layer's entry goes in the same frame
    c.frame(layers);
    EXPECT_FALSE(c.cache.entries.contains("peer:b2"));
    // A new name changes the key under the same layer name, so the entry is replaced and the count
    // goes from 5 to 6.
    layers[0].display_name = "Alicia";
    c.frame(layers);
    EXPECT_EQ(c.cache.renders, 6u);
}

TEST(NamecardLayers, TimingChoosesWhenCardsShow) {
    ASSERT_TRUE(rasterizer_or_null());
    Cards c;
    std::vector<LayerState> layers{layer(LayerKind::peer, "peer:a1", "Alice"), layer(LayerKind::peer, "peer:b2", "")};
    layers[0].speaking = false;
    struct Case {
        const char* timing;
        bool speaking;
        bool shown;
    };
    // The last two cases pin down that the match is exact: an empty or differently capitalised
    // timing behaves like "always".
    for (Case k : {Case{"always", false, true}, Case{"speak", false, false}, Case{"speak", true, true},
                   Case{"off", true, false}, Case{"", false, true}, Case{"Speak", false, true}}) {
        c.style.timing = k.timing;
        layers[0].speaking = k.speaking;
        auto cards = c.frame(layers);
        EXPECT_EQ(cards.contains("peer:a1"), k.shown) << k.timing << " " << k.speaking;
        EXPECT_FALSE(cards.contains("peer:b2"));  // an empty name with no title shows nothing
    }
    // A null rasteriser returns before the layers or the cache are looked at.
    EXPECT_TRUE(render_namecards(layers, {}, nullptr, c.cache, false, 1280, NamecardPath::gpu).empty());
}

TEST(NamecardLayers, ShareModeMovesTheOwnCardToTheGameScreen) {
    ASSERT_TRUE(rasterizer_or_null());
    LayerState own = layer(LayerKind::selected_source, "WGC monitor 0", "Me");
    own.title = "Host";
    // The game screen has no name of its own, which is the condition for borrowing the name and
    // title of the first named own layer.
    std::vector<LayerState> layers{own, layer(LayerKind::game_screen, "game screen", ""),
                                   layer(LayerKind::peer, "peer:a1", "Alice"), layer(LayerKind::image, "image:1", "Pic")};
    for (auto path : {NamecardPath::gpu, NamecardPath::cpu}) {
        Cards c;
        auto cards = c.frame(layers, true, path);
        EXPECT_FALSE(cards.contains("WGC monitor 0"));
        EXPECT_TRUE(cards.contains("peer:a1") && cards.contains("image:1"));
        ASSERT_TRUE(cards.contains("game screen"));
        // The borrowed texts are stored in the key, so a change of the own name also renders the
        // game screen's card again.
        EXPECT_EQ(c.cache.entries.at("game screen").key.name, "Me");
        EXPECT_EQ(c.cache.entries.at("game screen").key.title, "Host");
    }
    // Without a game screen layer the CPU path still shows the own card; the GPU path does not.
    layers.erase(layers.begin() + 1);
    // On the CPU path a share counts only when a game screen layer can take the card over.
    // Otherwise the own layer is treated as if nothing were shared.
    Cards gpu, cpu;
    EXPECT_FALSE(gpu.frame(layers, true, NamecardPath::gpu).contains("WGC monitor 0"));
    EXPECT_TRUE(cpu.frame(layers, true, NamecardPath::cpu).contains("WGC monitor 0"));
}

TEST(NamecardLayers, WidthBucketRoundsAndSaturates) {
    EXPECT_EQ(namecard_width_bucket(320), 80);
    EXPECT_EQ(namecard_width_bucket(321), 80);
    EXPECT_EQ(namecard_width_bucket(322), 81);  // 80.5 rounds away from zero
    // -5 x 0.25 rounds to -1, which the lower bound turns into 0. NaN fails the same comparison.
    EXPECT_EQ(namecard_width_bucket(-5), 0);
    EXPECT_EQ(namecard_width_bucket(std::nanf("")), 0);
    EXPECT_EQ(namecard_width_bucket(1e30f), INT32_MAX);
}

TEST(NamecardLayers, TheCardStandsAtThePictureAsItIsDrawn) {
    // Hides the helper of the same name above: these layers need a picture size and a mask, not a
    // name.
    const auto layer = [](MaskShape mask, uint32_t w, uint32_t h, NormRect rect) {
        LayerState l;
        l.mask = mask;
        l.src_w = w;
        l.src_h = h;
        l.rect = rect;
        return l;
    };
    const NormRect tall{0.4f, 0.05f, 0.15f, 0.9f};  // 192 × 648 on 1280 × 720
    // Fitted to 144 rows, a 16:9 picture is 256 px wide, which leaves 384 px free on either side.
    const NormRect wide{0.1f, 0.1f, 0.8f, 0.2f};    // 1024 × 144
    struct Case {
        const char* what;
        LayerState l;
        NormRect want;
    } cases[] = {
        {"a 16:9 picture in a tall tile: a band in the middle", layer(MaskShape::none, 640, 360, tall),
         {0.4f, 0.05f + (0.9f - 108.0f / 720) / 2, 0.15f, 108.0f / 720}},
        {"a 16:9 picture in a wide tile: a column in the middle", layer(MaskShape::none, 640, 360, wide),
         {0.1f + (0.8f - 256.0f / 1280) / 2, 0.1f, 256.0f / 1280, 0.2f}},
        {"a shaped tile is filled", layer(MaskShape::circle, 640, 360, tall), tall},
        {"no picture yet", layer(MaskShape::none, 0, 0, tall), tall},
    };
    for (const auto& c : cases) {
        const NormRect at = namecard_anchor(c.l, 1280, 720);
        EXPECT_NEAR(at.x, c.want.x, 1e-5) << c.what;
        EXPECT_NEAR(at.y, c.want.y, 1e-5) << c.what;
        EXPECT_NEAR(at.w, c.want.w, 1e-5) << c.what;
        EXPECT_NEAR(at.h, c.want.h, 1e-5) << c.what;
    }
    // The trimmed window is what is fitted: half the width trimmed away makes the picture 8:9.
    LayerState trimmed = layer(MaskShape::none, 640, 360, tall);
    // Entries 2 and 3 trim the width: 640 px become 320 against 360 rows. The 192 px tile is then
    // filled across and 192 / (8/9) gives 216 rows.
    trimmed.trim = {0, 0, 0.25f, 0.25f};
    EXPECT_NEAR(namecard_anchor(trimmed, 1280, 720).h, 216.0f / 720, 1e-5);
}

}  // namespace
}  // namespace mirun::app
