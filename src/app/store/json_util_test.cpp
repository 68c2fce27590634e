/*
 * Holds the ordered and strict JSON parsers to literal texts: where a repeated key ends up, which
 * texts are refused, how time grows with the number of keys and where nesting is cut off. The
 * tests share no state and may run in any order. The strict parser appears once, to show that a
 * repeat the ordered one merely reports is an error there.
 */
#include "app/store/json_util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "app/testing/deep_json.hpp"
#include "base/json_limits.hpp"

namespace mirun::app {
namespace {

TEST(OrderedJson, KeepsFirstPlacesTakesLaterValuesAndNamesTheRepeat) {
    auto p = parse_json_ordered(R"({"b":1,"a":{"y":1,"x":2},"b":3,"c":[1,{"d":null}]})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->value.dump(), R"({"b":3,"a":{"y":1,"x":2},"c":[1,{"d":null}]})");
    EXPECT_EQ(p->repeated_key, "b");
    EXPECT_FALSE(parse_json_ordered(R"({"a":{"a":1},"b":{"a":2}})")->repeated_key);  // per object
    EXPECT_EQ(parse_json_strict(R"({"x":{"k":1,"k":2}})").error(), "duplicate field `k`");
    const auto nested = parse_json_ordered(R"({"x":[0,{"k":1,"k":2}],"a/b~":{"m":1,"m":2},"x":3})");
    ASSERT_TRUE(nested);
    ASSERT_EQ(nested->repeats.size(), 3u);
    // The pointer names the object around the repeat, so "/x/1" is element 1 of the array under x.
    // That array is later replaced by 3, yet its repeat is still listed.
    EXPECT_EQ(nested->repeats[0].object, "/x/1");
    EXPECT_EQ(nested->repeats[0].key, "k");
    EXPECT_EQ(nested->repeats[1].object, "/a~1b~0");
    EXPECT_EQ(nested->repeats[2].object, "");
    EXPECT_EQ(nested->repeats[2].key, "x");
    for (const char* bad : {"", "{", "[1,]", "{} x", "1e999", "\"\\ud800\""})
        EXPECT_FALSE(parse_json_ordered(bad)) << bad;
    // The explicit length 6 keeps the NUL and the braces after it in the view. A plain literal
    // would end at offset 3 and parse as "{} ".
    EXPECT_EQ(parse_json_ordered(std::string_view("{} \0{}", 6)).error(), "a NUL byte at offset 3");
}

TEST(OrderedJson, AnObjectOfManyKeysParsesInLinearTime) {
    // The library's own ordered parse compares each new key with every earlier one: 2·10^10
    // comparisons here, minutes of work, where a linear parse takes well under a second.
    std::string text = "{";
    for (int i = 0; i < 200000; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    text += "}";
    auto parsed = std::make_shared<std::promise<std::expected<OrderedJson, JsonError>>>();
    auto done = parsed->get_future();
    // The thread is detached and owns its text and a share of the promise, so a timed-out wait
    // fails the test at once instead of joining a parse that may still run for minutes.
    std::thread([parsed, text] { parsed->set_value(parse_json_ordered(text)); }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);  // liveness bound only
    auto p = done.get();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value.size(), 200000u);
    EXPECT_EQ(p->value.begin().key(), "k0");
    EXPECT_EQ(p->value["k199999"], 199999);
}

TEST(OrderedJson, NestingPastTheLimitIsRefusedUnparsed) {
    for (const auto& text : testing::deep_json_shapes(base::kMaxJsonDepth - 1)) EXPECT_TRUE(parse_json_ordered(text));
    for (size_t levels : {base::kMaxJsonDepth + 1, size_t{150000}}) {
        for (const auto& text : testing::deep_json_shapes(levels)) {
            auto p = parse_json_ordered(text);
            ASSERT_FALSE(p) << text.substr(0, 20);
            EXPECT_EQ(p.error(), "nested deeper than 128 levels");
        }
    }
}

}  // namespace
}  // namespace mirun::app
