#include "app/commands/dispatcher.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "app/commands/command_table_test_fixture.hpp"
#include "app/commands/commands.hpp"
#include "app/compose/image_layers.hpp"
#include "app/layers/layer.hpp"
#include "app/net/session/net_command.hpp"
#include "app/store/layer_json.hpp"
#include "app/state/state.hpp"
#include "app/testing/deep_json.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace mirun::app::commands {
namespace {

struct Ctx {
    int body_runs = 0;
    std::vector<std::string> seen;
};

// Shows that a command parameter can be a struct: the table reads it through read_arg, and the
// error text returned here ends up after the "invalid args" prefix. pos is checked before size, so
// an object lacking both names pos. Other keys are ignored.
struct Style {
    std::string pos;
    double size = 0;
    static std::expected<Style, std::string> read_arg(const Json& j) {
        if (!j.is_object()) return std::unexpected(invalid_type(j, "struct Style"));
        auto pos = j.contains("pos") ? read_string(j["pos"]) : std::unexpected(std::string("missing field `pos`"));
        if (!pos) return std::unexpected(pos.error());
        auto size = j.contains("size") ? read_f64(j["size"]) : std::unexpected(std::string("missing field `size`"));
        if (!size) return std::unexpected(size.error());
        return Style{*pos, *size};
    }
};

struct Report {
    bool talk_enabled;
    uint32_t room_item_limit;
};
// Lets the table encode a Report as its answer. EncodesResults compares the exact text, so
// talk_enabled has to stay ahead of room_item_limit.
void to_json(Json& j, const Report& r) {
    j = Json{{"talk_enabled", r.talk_enabled}, {"room_item_limit", r.room_item_limit}};
}

// Key names are matched by position to the parameters that follow Ctx&, and the parameter types
// decide which JSON values are accepted. The commands vary in parameter and return types so that
// the tests can reach the different reading and encoding paths.
CommandTable<Ctx> make_table() {
    CommandTable<Ctx> t;
    t.add("set_layer_rect", {"idx", "x", "y", "w", "h"},
          [](Ctx& c, uint64_t idx, float x, float y, float w, float h) {
              ++c.body_runs;
              c.seen.push_back(fmt::format("{} {} {} {} {}", idx, x, y, w, h));
          });
    t.add("join_room", {"room", "bgDir"}, [](Ctx& c, std::string room, uint8_t dir) {
        ++c.body_runs;
        c.seen.push_back(fmt::format("{} {}", room, dir));
    });
    t.add("move_layer", {"idx", "delta"}, [](Ctx& c, uint64_t idx, int32_t delta) -> uint64_t {
        ++c.body_runs;
        // delta is converted to uint64_t before the addition, so a negative value works by
        // wrapping: 2 + (-1) becomes 2 + 18446744073709551615, which wraps to 1.
        return idx + delta;
    });
    t.add("kick_peer", {"target", "duration"}, [](Ctx& c, std::string, int64_t d) { c.seen.push_back(std::to_string(d)); });
    // An optional parameter accepts both a missing key and an explicit null, and the body sees no
    // difference between them.
    t.add("auto_fit_avatar", {"idx", "shot"}, [](Ctx& c, uint64_t, std::optional<std::string> shot) {
        ++c.body_runs;
        c.seen.push_back(shot.value_or("<none>"));
    });
    t.add("set_my_room_bg", {"img", "source", "crop"},
          [](Ctx& c, std::optional<std::string> img, std::optional<std::string> src,
             std::optional<std::vector<double>> crop) {
              ++c.body_runs;
              // 99 marks a crop that was not given, which keeps it apart from an empty list, whose
              // size would print as 0.
              c.seen.push_back(fmt::format("{} {} {}", img.has_value(), src.has_value(), crop ? crop->size() : 99));
          });
    t.add("send_share_style", {"to", "style"}, [](Ctx& c, std::vector<std::string> to, Style s) -> uint32_t {
        c.seen.push_back(fmt::format("{} {} {}", to.size(), s.pos, s.size));
        return static_cast<uint32_t>(to.size());
    });
    // The error side of the returned expected becomes the error of the outcome, while success
    // without a value is answered as null.
    t.add("remove_image_layer", {"idx"}, [](Ctx&, uint64_t idx) -> std::expected<void, std::string> {
        if (idx > 0) return std::unexpected(std::string("画像レイヤーが見つかりません"));
        return {};
    });
    // A handler may leave out both the key list and the context parameter.
    t.add("get_capabilities", [] { return Report{false, 8}; });
    t.add("take_session_notice", [](Ctx&) { return std::optional<std::string>{}; });
    return t;
}

// Keeps two results apart: handled says whether the name was found, and outcome stays empty until
// the reply callback has run.
struct Call {
    bool handled = false;
    std::optional<Outcome> outcome;
};

// The reply callback writes into the local c, so this helper suits only commands that answer
// before invoke returns. A later answer would write to an object that no longer exists, which is
// why the async test below calls invoke itself.
Call call(const CommandTable<Ctx>& t, Ctx& ctx, std::string_view name, std::string_view args) {
    Call c;
    auto parsed = parse_args(name, args);
    EXPECT_TRUE(parsed.has_value()) << args;
    c.handled = t.invoke(ctx, name, *parsed, [&](Outcome o) { c.outcome = std::move(o); });
    return c;
}

// The arguments are valid for set_layer_rect throughout, so a refusal can come only from the name.
// Case, outer spaces, a shorter or longer name and the empty name must all miss, without any reply
// being given.
TEST(Dispatcher, MatchesNamesExactly) {
    auto t = make_table();
    for (std::string_view name : {"SET_LAYER_RECT", "Set_layer_rect", "set_layer_rect ", " set_layer_rect",
                                  "set_layer", "set_layer_rect_x", ""}) {
        Ctx ctx;
        auto c = call(t, ctx, name, R"({"idx":0,"x":0,"y":0,"w":1,"h":1})");
        EXPECT_FALSE(c.handled) << "'" << name << "'";
        EXPECT_FALSE(c.outcome.has_value());
        EXPECT_EQ(ctx.body_runs, 0);
    }
    Ctx ctx;
    EXPECT_TRUE(call(t, ctx, "set_layer_rect", R"({"idx":0,"x":0,"y":0,"w":1,"h":1})").handled);
    EXPECT_EQ(ctx.body_runs, 1);
}

// A known command with bad arguments still counts as handled: the caller gets an error outcome,
// not the result for an unknown name. The texts are compared whole because they name the key, the
// command, the value found and the type expected.
TEST(Dispatcher, RefusesUnreadableArgumentsBeforeTheBodyRuns) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // Keys are read in the order they were registered, so empty argument text reports idx, the
    // first one. Several numbers sit one step outside their type: 256 for u8 and 2147483648 for
    // i32, whose maximum is 2147483647. A value written as 5.0 is refused for an integer even
    // though it is whole.
    const Case cases[] = {
        {"set_layer_rect", R"({"idx":0,"x":0,"y":0,"w":1})",
         "invalid args `h` for command `set_layer_rect`: command set_layer_rect missing required key h"},
        {"set_layer_rect", "",
         "invalid args `idx` for command `set_layer_rect`: command set_layer_rect missing required key idx"},
        {"set_layer_rect", R"({"idx":1.5,"x":0,"y":0,"w":1,"h":1})",
         "invalid args `idx` for command `set_layer_rect`: invalid type: floating point `1.5`, expected u64"},
        {"set_layer_rect", R"({"idx":-1,"x":0,"y":0,"w":1,"h":1})",
         "invalid args `idx` for command `set_layer_rect`: invalid value: integer `-1`, expected u64"},
        {"set_layer_rect", R"({"idx":0,"x":"0","y":0,"w":1,"h":1})",
         "invalid args `x` for command `set_layer_rect`: invalid type: string \"0\", expected f32"},
        // The first bad key is named even when later ones are bad too.
        {"set_layer_rect", R"({"idx":0,"x":null,"y":true})",
         "invalid args `x` for command `set_layer_rect`: invalid type: null, expected f32"},
        {"join_room", R"({"room":"ABCDEF","bgDir":256})",
         "invalid args `bgDir` for command `join_room`: invalid value: integer `256`, expected u8"},
        {"join_room", R"({"room":5,"bgDir":1})",
         "invalid args `room` for command `join_room`: invalid type: integer `5`, expected a string"},
        {"move_layer", R"({"idx":0,"delta":2147483648})",
         "invalid args `delta` for command `move_layer`: invalid value: integer `2147483648`, expected i32"},
        {"move_layer", R"({"idx":0,"delta":5.0})",
         "invalid args `delta` for command `move_layer`: invalid type: floating point `5.0`, expected i32"},
        {"auto_fit_avatar", R"({"idx":0,"shot":5})",
         "invalid args `shot` for command `auto_fit_avatar`: invalid type: integer `5`, expected a string"},
        {"send_share_style", R"({"to":["a",1],"style":{"pos":"tl","size":0.3}})",
         "invalid args `to` for command `send_share_style`: invalid type: integer `1`, expected a string"},
        {"send_share_style", R"({"to":[],"style":{"pos":"tl"}})",
         "invalid args `style` for command `send_share_style`: missing field `size`"},
    };
    auto t = make_table();
    for (const auto& c : cases) {
        Ctx ctx;
        auto r = call(t, ctx, c.command, c.args);
        ASSERT_TRUE(r.handled) << c.args;
        ASSERT_TRUE(r.outcome.has_value());
        // Has to stop the case here, since reading error() from an outcome that holds a value is
        // not allowed.
        ASSERT_FALSE(r.outcome->has_value()) << c.args;
        EXPECT_EQ(r.outcome->error(), c.error);
        EXPECT_EQ(ctx.body_runs, 0) << c.args;
    }
}

TEST(Dispatcher, ReadsValuesAtTheEdgesOfTheirTypes) {
    auto t = make_table();
    Ctx ctx;
    // A failed ASSERT inside this lambda leaves only the lambda. The test goes on, and the
    // comparison of seen at the end then shows which entry is absent.
    auto ok = [&](const char* name, const char* args) {
        auto r = call(t, ctx, name, args);
        ASSERT_TRUE(r.outcome && r.outcome->has_value()) << args << " " << (r.outcome ? r.outcome->error() : "");
    };
    // 18446744073709551615 is the largest u64 and would be rounded if it passed through a double.
    // The 0.1 must stay a float up to formatting, because widening it to double would print extra
    // digits. The unknown key is ignored.
    ok("set_layer_rect", R"({"idx":18446744073709551615,"x":0,"y":0.25,"w":1,"h":0.1,"extra":"ignored"})");
    ok("join_room", R"({"room":"ABCDEF","bgDir":255})");
    ok("kick_peer", R"({"target":"ab12cd34","duration":-1})");
    ok("auto_fit_avatar", R"({"idx":0})");
    ok("auto_fit_avatar", R"({"idx":0,"shot":null})");
    ok("set_my_room_bg", R"({"img":null})");
    ok("send_share_style", R"({"to":["a","b"],"style":{"pos":"br","size":0.25,"shape":"x"}})");
    EXPECT_EQ(ctx.seen, (std::vector<std::string>{"18446744073709551615 0 0.25 1 0.1", "ABCDEF 255", "-1",
                                                  "<none>", "<none>", "false false 99", "2 br 0.25"}));
}

TEST(Dispatcher, EncodesResults) {
    auto t = make_table();
    Ctx ctx;
    // The first star opens the optional and the second the expected, leaving the encoded JSON
    // text. Errors get a prefix so that they can't be mistaken for a result.
    auto result = [&](const char* name, const char* args) -> std::string {
        auto r = call(t, ctx, name, args);
        if (!r.outcome) return "<no answer>";
        return r.outcome->has_value() ? **r.outcome : "error: " + r.outcome->error();
    };
    EXPECT_EQ(result("set_layer_rect", R"({"idx":0,"x":0,"y":0,"w":1,"h":1})"), "null");
    EXPECT_EQ(result("move_layer", R"({"idx":2,"delta":-1})"), "1");
    EXPECT_EQ(result("remove_image_layer", R"({"idx":0})"), "null");
    EXPECT_EQ(result("remove_image_layer", R"({"idx":3})"), "error: 画像レイヤーが見つかりません");
    EXPECT_EQ(result("get_capabilities", "{}"), R"({"talk_enabled":false,"room_item_limit":8})");
    // A command without parameters also accepts null as its whole argument text, and the empty
    // optional it returns is encoded as null.
    EXPECT_EQ(result("take_session_notice", "null"), "null");
}

// The worker blocks until the test releases it, so the reply can't come before invoke has returned
// and the check for a missing answer doesn't depend on timing.
TEST(Dispatcher, AnAsyncCommandAnswersAfterTheDispatchReturned) {
    CommandTable<Ctx> t;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread worker;
    t.add_async("check_update", false, [&](Ctx&, const Json&, Reply reply) {
        // reply and released are captured by copy because the thread goes on using them after the
        // handler has returned.
        worker = std::thread([reply, released] {
            released.wait();
            reply(std::string("null"));
        });
    });
    Ctx ctx;
    std::promise<Outcome> answered;
    auto answer = answered.get_future();
    EXPECT_TRUE(t.invoke(ctx, "check_update", Json::object(), [&](Outcome o) { answered.set_value(std::move(o)); }));
    // A zero wait only asks for the current state. It must come before release.set_value(), after
    // which the answer may arrive at any moment.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    // The 30 seconds are an upper limit for a slow machine; the wait ends as soon as the answer is
    // there.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get().value(), "null");
    worker.join();
}

// One name a line, from the test data beside this file.
std::set<std::string> names_in(const char* file) {
    // A file that can't be opened yields an empty set, not an error. Blank lines are skipped and
    // repeated names collapse into one.
    std::ifstream in(std::filesystem::path(MIRUN_COMMANDS_TESTDATA) / file);
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.insert(line);
    return names;
}

// The names a command may be registered under: today the full command list; once the pages exist,
// the names they call take its place as the source.
std::set<std::string> callable_command_names() { return names_in("command_names.txt"); }

// Keeps the table and both lists in step. With callable names a, b and c, only a registered and b
// listed as not registered, missing ends as b and c: landed is empty and lost holds c, so the test
// fails until c is registered or listed.
TEST(ProgramTable, RegisteredNamesAreCallableAndTheRestAreKnownToBeMissing) {
    const auto callable = callable_command_names();
    // Without this check an unreadable command list would show up as a long run of misleading
    // failures below.
    ASSERT_FALSE(callable.empty()) << "command list not found";
    // Callable names no command is registered under yet; each line goes when its command lands.
    const auto not_yet_registered = names_in("commands_not_registered.txt");
    std::set<std::string> missing = callable;
    for (const auto& name : command_table().names()) {
        EXPECT_TRUE(callable.contains(name)) << "registered but no caller can reach it: " << name;
        missing.erase(name);
    }
    std::vector<std::string> landed, lost;
    // set_difference needs sorted input, which std::set provides. landed collects listed names
    // that are no longer missing, lost the missing names that are not on the list.
    std::ranges::set_difference(not_yet_registered, missing, std::back_inserter(landed));
    std::ranges::set_difference(missing, not_yet_registered, std::back_inserter(lost));
    EXPECT_TRUE(landed.empty()) << "not missing any more, take off the list: "
                                << fmt::format("{}", fmt::join(landed, " "));
    EXPECT_TRUE(lost.empty()) << "not registered: " << fmt::format("{}", fmt::join(lost, " "));
}

// The program's own table, through the same entry the shells use.
class ProgramCommands : public CommandTableTest {};

TEST_F(ProgramCommands, AnswersThroughTheHandler) {
    // Answers are JSON text, so a string result carries its own quotes. Empty argument text is
    // accepted here.
    EXPECT_EQ(invoke("get_app_version", "").text, "\"0.8.5\"");
    EXPECT_EQ(invoke("get_app_version ", "{}").text, "<unhandled>");
    auto bad = invoke("set_capture_cursor_hidden", "{\"hidden\":");
    EXPECT_FALSE(bad.ok);

    // The request is a flag, not a count: two stores are used up by a single take, which answers
    // true and clears it. The game request below is separate and stays false.
    app_.shared->capture.trim_manual_request.store(true);
    app_.shared->capture.trim_manual_request.store(true);
    EXPECT_EQ(invoke("take_trim_manual_request", "{}").text, "true");
    EXPECT_EQ(invoke("take_trim_manual_request", "{}").text, "false");
    EXPECT_EQ(invoke("take_game_trim_manual_request", "{}").text, "false");

    *app_.shared->toast.lock() = "[sticky]更新があります";
    EXPECT_EQ(invoke("take_toast_notice", "{}").text, "\"[sticky]更新があります\"");
    EXPECT_EQ(invoke("take_toast_notice", "{}").text, "null");
}

// The depth limit applies before a command looks at its arguments, so even get_app_version, which
// needs none, refuses them.
TEST_F(ProgramCommands, DeepArgumentsAndLongEchoesAreRefusedWithShortTexts) {
    for (const auto& deep : testing::deep_json_shapes()) {
        for (const char* command : {"get_state", "get_app_version", "join_room"}) {
            auto r = invoke(command, deep);
            EXPECT_FALSE(r.ok) << command;
            EXPECT_EQ(r.text, fmt::format("invalid args for command `{}`: the arguments nest deeper than 128 levels",
                                          command));
        }
    }
    // The refused string is 10 MiB long. The error may quote only its first kEchoCodePoints
    // characters followed by an ellipsis, so a huge argument can't produce a huge answer.
    auto r = invoke("set_capture_cursor_hidden", R"({"hidden":")" + std::string(10u << 20, 'x') + "\"}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "invalid args `hidden` for command `set_capture_cursor_hidden`: invalid type: string \"" +
                          std::string(base::kEchoCodePoints, 'x') + "…\", expected a boolean");
}

TEST_F(ProgramCommands, LayerCommandsPastTheEndChangeNothing) {
    // The single layer has index 0, which makes index 1 the first one past the end. Each lock()
    // here is a temporary that is released at the end of its statement, so the commands can take
    // the lock themselves.
    app_.shared->layers.lock()->push_back(default_layer(LayerKind::selected_source, "WGC monitor 0", 0));
    // Gives the pixel trims below a height to be measured against: 30 of 100 pixels is 0.3.
    app_.shared->layers.lock()->back().src_h = 100;
    auto before = layer_state_json_text(app_.shared->layers.lock()->front());
    // An index past the end is answered with null like a success, so only the unchanged layer text
    // proves that nothing happened.
    EXPECT_EQ(invoke("set_layer_alpha", R"({"idx":1,"on":true})").text, "null");
    EXPECT_EQ(layer_state_json_text(app_.shared->layers.lock()->front()), before);

    auto refused = invoke("set_layer_alpha", R"({"idx":0,"on":"true"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "invalid args `on` for command `set_layer_alpha`: invalid type: string \"true\", expected a boolean");

    EXPECT_EQ(invoke("set_selected_source_trim_top", R"({"topPx":30})").text, "null");
    EXPECT_FLOAT_EQ(app_.shared->layers.lock()->front().trim[0], 0.3f);
    // 90 of 100 pixels would be 0.9, but the expected base_trim_top is 0.45.
    EXPECT_EQ(invoke("set_selected_source_trim_top", R"({"topPx":90})").text, "null");
    EXPECT_FLOAT_EQ(app_.shared->layers.lock()->front().base_trim_top, 0.45f);
    EXPECT_EQ(invoke("hit_test", R"({"x":1.5,"y":0.5})").text, "null");
}

TEST_F(ProgramCommands, RemoveImageLayerTakesOnlyImagesAndTheirFrames) {
    app_.shared->layers.lock()->push_back(default_layer(LayerKind::peer, "peer:u1", 0));
    // A 4 by 4 image with four bytes a pixel, 64 bytes in all. It becomes layer 1 behind the peer
    // layer, and the returned name is the key of its stored frame.
    auto name = push_image_layer(*app_.shared, std::vector<uint8_t>(4 * 4 * 4, 255), 4, 4);
    ASSERT_TRUE(app_.shared->compose.layer_frames.lock()->contains(name));
    auto refused = invoke("remove_image_layer", R"({"idx":0})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "画像レイヤーのみ削除できます");
    // Unlike set_layer_alpha, this command reports an index past the end as an error text. The
    // size check that follows covers both refusals.
    EXPECT_EQ(invoke("remove_image_layer", R"({"idx":2})").text, "レイヤーが見つかりません");
    EXPECT_EQ(app_.shared->layers.lock()->size(), 2u);

    EXPECT_EQ(invoke("remove_image_layer", R"({"idx":1})").text, "null");
    EXPECT_EQ(app_.shared->layers.lock()->size(), 1u);
    // The stored frame has to go together with its layer, or it would stay behind under a name no
    // layer uses.
    EXPECT_FALSE(app_.shared->compose.layer_frames.lock()->contains(name));
    EXPECT_FALSE(invoke("remove_image_layer", R"({"idx":-1})").ok);
}

// The exception unwinds while the toast lock is held, and the lock remembers that: the next
// command to take it fails with a text naming the command. Commands that don't need the lock still
// answer.
TEST_F(ProgramCommands, AFailingBodyFailsOnlyItsCall) {
    try {
        auto guard = app_.shared->toast.lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    auto r = invoke("take_toast_notice", "{}");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text.find("take_toast_notice"), std::string::npos);
    EXPECT_EQ(invoke("get_app_version", "{}").text, "\"0.8.5\"");
}

TEST_F(ProgramCommands, JoinRoomChecksTheCodeSavesTheEntryAndAsksTheNetworkThread) {
    // Holds the entry.json that join_room writes, so it has to exist before the first command runs
    // and outlive the last check.
    testing::TempDataDir dir;
    const std::string join_text = R"({"name":"  みるん ","title":"VTuber","room":"%s","bgOn":true,"bgC1":"#ff0000",)"
                       R"("bgC2":"#00ff00","bgGrad":false,"bgDir":3})";
    auto join = [&](std::string_view room) {
        std::string args = join_text;
        return args.replace(args.find("%s"), 2, room);
    };
    // In turn: seven characters, the digits 1 and 0 outside 2-9, five characters, a space in the
    // middle, and nothing at all.
    for (const char* refused : {"ABC1234", "ABC120", "ABC23", "ABC 23", ""}) {
        auto r = invoke("join_room", join(refused));
        EXPECT_FALSE(r.ok) << refused;
        EXPECT_EQ(r.text, "ルームコードは英大文字/2-9 の6文字です");
    }
    // A refused code must leave no trace, neither a saved entry nor a message to the network
    // thread.
    EXPECT_FALSE(std::filesystem::exists(dir.dir() / "entry.json"));
    EXPECT_FALSE(rx_->try_recv());

    // The answer waits for the room's verdict, which the network thread gives.
    auto later = invoke_later("join_room", join(" abc234 "));
    EXPECT_EQ(later->text, "<no answer>");
    auto sent = rx_->try_recv();
    ASSERT_TRUE(sent && std::holds_alternative<net::Join>(*sent));
    // The code was sent as " abc234 ", so outer spaces are trimmed and letters raised to upper
    // case before the check. The name is trimmed too.
    EXPECT_EQ(std::get<net::Join>(*sent).room, "ABC234");
    EXPECT_EQ(std::get<net::Join>(*sent).name, "みるん");
    ASSERT_TRUE(std::get<net::Join>(*sent).answer);
    // An empty verdict means the room took the join, and it completes the waiting call with null.
    // A text would be the reason for a refusal.
    std::get<net::Join>(*sent).answer->give(std::nullopt);
    EXPECT_EQ(later->text, "null");
    EXPECT_TRUE(later->ok);
    // With true the verdict is given first, and dropping the message afterwards must not replace
    // it. With false the drop is the only event, and it completes the call as a success.
    for (bool answered : {true, false}) {
        later = invoke_later("join_room", join("ABC234"));
        auto verdict = rx_->try_recv();
        ASSERT_TRUE(verdict);
        if (answered) std::get<net::Join>(*verdict).answer->give("このルームは満員です（定員8人）");
        verdict.reset();  // a join dropped unanswered was taken
        EXPECT_EQ(later->ok, !answered);
        EXPECT_EQ(later->text, answered ? "このルームは満員です（定員8人）" : "null");
    }
    // Reads back what the joins saved: the cleaned name and code, under snake_case keys instead of
    // the camelCase ones used in the arguments.
    auto answer = Json::parse(invoke("get_entry_config", "").text);
    EXPECT_EQ(answer.dump(), R"({"name":"みるん","title":"VTuber","room":"ABC234","bg_on":true,)"
                             R"("bg_c1":"#ff0000","bg_c2":"#00ff00","bg_grad":false,"bg_dir":3})");
    auto identity = app_.shared->capture.entry_identity.snapshot();
    ASSERT_TRUE(identity && identity->bg);
    EXPECT_EQ(identity->bg->c1, (Rgb{255, 0, 0}));

    EXPECT_EQ(invoke("join_room", join("OIOIOI")).text, "<no answer>");
    // Takes the message off the queue as well, so that the cases below count only their own.
    EXPECT_TRUE(rx_->try_recv());

    // Names past their caps are refused before anything is saved or sent.
    auto with = [](std::string_view name, std::string_view title) {
        return Json{{"name", name}, {"title", title}, {"room", "ABC234"}, {"bgOn", false}, {"bgC1", ""},
                    {"bgC2", ""},   {"bgGrad", false}, {"bgDir", 1}}.dump();
    };
    // Repeats a whole string because あ takes three bytes in UTF-8. The accepted 64 of them are 192
    // bytes, which shows that the cap counts characters, not bytes.
    auto times = [](std::string_view s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    struct NameCase {
        std::string name, title;
        const char* error;  // nullptr: accepted
    } name_cases[] = {
        {times("あ", 64), times("肩", 128), nullptr},
        {" " + times("あ", 64) + "\u3000", "", nullptr},  // counted after trimming
        {times("あ", 65), "", "名前は64文字までです"},
        {"みるん", times("a", 129), "肩書きは128文字までです"},
        {std::string(10u << 20, 'a'), "", "名前は64文字までです"},
    };
    for (const auto& c : name_cases) {
        SCOPED_TRACE(c.name.substr(0, 20) + " / " + c.title.substr(0, 20));
        // Removes the entry left by an earlier case, so that the file's existence tells whether
        // this one saved.
        std::filesystem::remove(dir.dir() / "entry.json");
        auto r = invoke("join_room", with(c.name, c.title));
        EXPECT_EQ(r.text, c.error ? c.error : "<no answer>");
        EXPECT_EQ(std::filesystem::exists(dir.dir() / "entry.json"), c.error == nullptr);
        // Saving and sending go together: an accepted case does both, a refused one neither.
        // Receiving also empties the queue for the next case.
        EXPECT_EQ(rx_->try_recv().has_value(), c.error == nullptr);
    }
    // Dropping the receiver stands for a network thread that isn't running. It has to come last,
    // since the checks above read from rx_.
    rx_.reset();
    auto closed = invoke("join_room", join("OIOIOI"));
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.text, "ネットワークスレッドが起動していません");
}

}  // namespace
}  // namespace mirun::app::commands
