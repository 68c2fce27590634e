/*
 * Checks the detector and the threshold parser from tables, without a device or a thread. Each
 * detector case feeds one level sequence to a fresh detector and compares the complete list of
 * changes, so a missing announcement fails as surely as an extra one. Parser cases state either
 * the expected value or that the text is refused.
 */
#include "app/net/media/vad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace mirun::app::net {
namespace {

// Blocks count from 0, so a change at block 20 was caused by the 21st level.
struct Change {
    size_t block;
    bool active;
    bool operator==(const Change&) const = default;
};

std::vector<Change> run(float threshold, const std::vector<float>& levels) {
    // hold keeps its default of 20, and the expected block numbers below depend on it.
    VadDetector d{.threshold = threshold};
    std::vector<Change> out;
    for (size_t i = 0; i < levels.size(); ++i)
        if (auto c = d.on_level(levels[i])) out.push_back({i, *c});
    return out;
}

// Spells out runs of equal levels: {0.2f, 1}, {0.0f, 25} becomes one loud level followed by 25
// quiet ones.
std::vector<float> seq(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> v;
    for (auto [level, n] : runs) v.insert(v.end(), size_t(n), level);
    return v;
}

TEST(VadDetector, BlockLevelSequences) {
    const float nan = std::nanf("");
    // In the case that restarts the count, blocks 1 to 19 are quiet, the loud block 20 sets the
    // count back to 0, and blocks 21 to 39 bring it only to 19 again, so no off follows.
    struct Case {
        const char* what;
        float threshold;
        std::vector<float> levels;
        std::vector<Change> changes;
    } cases[] = {
        {"one loud block turns speaking on", 0.04f, seq({{0.0f, 3}, {0.2f, 1}}), {{3, true}}},
        {"two loud blocks announce once", 0.04f, seq({{0.2f, 2}}), {{0, true}}},
        {"off at the 20th quiet block", 0.04f, seq({{0.2f, 1}, {0.0f, 25}}), {{0, true}, {20, false}}},
        {"19 quiet then loud restarts the count", 0.04f, seq({{0.2f, 1}, {0.0f, 19}, {0.2f, 1}, {0.0f, 19}}),
         {{0, true}}},
        {"equal to the threshold is speech", 0.04f, seq({{0.04f, 1}}), {{0, true}}},
        {"just below the threshold is quiet", 0.04f, seq({{std::nextafter(0.04f, 0.0f), 5}}), {}},
        {"a NaN threshold never speaks", nan, seq({{1.0f, 30}}), {}},
        {"a NaN level is quiet", 0.04f, seq({{0.2f, 1}, {nan, 20}}), {{0, true}, {20, false}}},
        {"a negative threshold speaks at once and stays on", -1.0f, seq({{0.0f, 50}}), {{0, true}}},
        {"quiet blocks before speech are not counted", 0.04f, seq({{0.0f, 30}, {0.2f, 1}, {0.0f, 20}}),
         {{30, true}, {50, false}}},
    };
    for (auto& c : cases) EXPECT_EQ(run(c.threshold, c.levels), c.changes) << c.what;
}

TEST(VadThreshold, EnvironmentStrings) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // An empty value, written {}, means that the text must be refused.
    struct Case {
        const char* text;
        std::optional<float> value;
    } cases[] = {
        {"0.1", 0.1f},   {"0.9", 0.9f},   {".05", 0.05f},  {"5.", 5.0f},    {"5e-2", 0.05f},
        {"1E3", 1000.f}, {"+0.2", 0.2f},  {"-1", -1.0f},   {"inf", inf},    {"-Infinity", -inf},
        {"NaN", nan},    {"1e99", inf},   {" 0.1", {}},    {"0.1 ", {}},    {"0,1", {}},
        {"word", {}},    {"", {}},        {".", {}},       {"1e", {}},      {"0x1p3", {}},
        {"nan(1)", {}},  {"+", {}},       {"infin", {}},
    };
    for (auto& c : cases) {
        auto got = parse_vad_threshold(c.text);
        // Has to be an assertion that leaves the test, because both optionals are dereferenced
        // further down.
        ASSERT_EQ(got.has_value(), c.value.has_value()) << "'" << c.text << "'";
        if (!got) continue;
        // NaN is not equal to itself, so EXPECT_EQ would fail even on the right result.
        if (std::isnan(*c.value))
            EXPECT_TRUE(std::isnan(*got)) << c.text;
        else
            EXPECT_EQ(*got, *c.value) << c.text;
    }
    setenv("MIRUN_VAD_THRESHOLD", "0.25", 1);
    EXPECT_EQ(vad_threshold_from_env(), 0.25f);
    unsetenv("MIRUN_VAD_THRESHOLD");
    // A value remembered from the first call would show up here.
    EXPECT_EQ(vad_threshold_from_env(), std::nullopt);
}

}  // namespace
}  // namespace mirun::app::net
