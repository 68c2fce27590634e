/*
 * Checks how one received text turns into a SignalEvent and how decoded messages and errors print.
 * A text goes through parse_json_text, which may yield nothing, and then through
 * event_from_parsed, which gives either a Server message or an App value. The table test compares
 * whole log lines, so it covers the decoder and to_string together. The remaining tests cover what
 * a log line can't show: variant order, typed fields, refused texts and error wording. No test
 * shares state with another.
 */
#include "signal/messages.hpp"

#include <gtest/gtest.h>

namespace mirun::signal {
namespace {

// One table row. A row with a server text demands a decoded message that prints exactly so; a row
// with nullptr demands that the value is refused as a server message yet still delivered as App,
// not dropped.
struct Case {
    const char* text;
    // The log form of the decoded message, or nullptr when the value must pass on as App.
    const char* server;
};

// Uses event_from_parsed rather than event_from_value on the bare Json, because only the
// ParsedJson carries the marks for repeated keys. Without them
// {"type":"room-full","type":"room-full"} would look like an ordinary room-full message.
SignalEvent classify(std::string_view text) {
    auto parsed = parse_json_text(text);
    EXPECT_TRUE(parsed) << text;
    return event_from_parsed(std::move(*parsed));
}

// To add a rule, add a row with the raw text and its expected log line. The line must name the
// fields in declaration order. Absent optionals print as none, except the host_id of RoomJoined,
// which is left out altogether when the service gave none.
TEST(ServerMessages, ValueRulesTable) {
    const Case cases[] = {
        // counts: 30 decodes; 30.0, -1, 4294967296 and exponents do not
        {R"({"type":"host-fps","from":"a","cap":30})", R"(HostFps { from: "a", cap: 30 })"},
        {R"({"type":"host-fps","from":"a","cap":4294967295})", R"(HostFps { from: "a", cap: 4294967295 })"},
        {R"({"type":"host-fps","from":"a","cap":30.0})", nullptr},
        {R"({"type":"host-fps","from":"a","cap":3e1})", nullptr},
        {R"({"type":"host-fps","from":"a","cap":-1})", nullptr},
        {R"({"type":"host-fps","from":"a","cap":4294967296})", nullptr},
        {R"({"type":"host-fps","from":"a"})", nullptr},
        {R"({"type":"photo"})", R"(Photo { from: "", sec: 0 })"},
        // signed 64-bit: range edges
        {R"({"type":"room-lock-cooldown","until":-9223372036854775808})", "RoomLockCooldown { until: -9223372036854775808 }"},
        {R"({"type":"room-lock-cooldown","until":9223372036854775808})", nullptr},
        {R"({"type":"room-kick-cooldown"})", "RoomKickCooldown { until: 0 }"},
        // kicked's three until forms, and a fraction
        {R"({"type":"kicked"})", "Kicked { until: absent }"},
        {R"({"type":"kicked","until":null})", "Kicked { until: null }"},
        {R"({"type":"kicked","until":1700000000000})", "Kicked { until: 1700000000000 }"},
        {R"({"type":"kicked","until":1.5})", nullptr},
        // optional: null reads as absent; defaulted: a present null fails
        {R"({"type":"host-claim","hostId":null})", R"(HostClaim { host_id: none, from: "" })"},
        {R"({"type":"host-claim","from":"b","hostId":"b"})", R"(HostClaim { host_id: "b", from: "b" })"},
        {R"({"type":"speaking","from":"a"})", R"(Speaking { from: "a", active: false })"},
        {R"({"type":"speaking","from":"a","active":null})", nullptr},
        {R"({"type":"speaking","from":"a","active":"yes"})", nullptr},
        {R"({"type":"speaking","from":"a","active":1})", nullptr},
        {R"({"type":"speaking","active":true})", nullptr},
        // extra keys, nested or not, change nothing
        {R"({"type":"speaking","from":"a","active":true,"to":"b","x":{"deep":[1,2]}})", R"(Speaking { from: "a", active: true })"},
        {R"({"type":"room-full","anything":[null,{"a":1}]})", "RoomFull"},
        // a service kind with "from" is a member's message that the relay passed on
        {R"({"type":"kicked","from":"m"})", nullptr},
        {R"({"type":"kicked","from":null,"until":null})", nullptr},
        {R"({"type":"room-joined","from":"m","userId":"u1","peers":["ghost"]})", nullptr},
        {R"({"type":"peer-left","from":"m","userId":"u2"})", nullptr},
        {R"({"type":"room-full","from":"m"})", nullptr},
        // required members
        {R"({"type":"peer-joined"})", nullptr},
        {R"({"type":"peer-left","userId":"u2"})", R"(PeerLeft { user_id: "u2" })"},
        {R"({"type":"offer","from":"a","sdp":""})", R"(Offer { from: "a", sdp: "" })"},
        {R"({"type":"answer","sdp":"v=0"})", nullptr},
        {R"({"type":"ice-candidate","from":"a","candidate":null})", R"(IceCandidate { from: "a", candidate: null })"},
        {R"({"type":"ice-candidate","from":"a"})", nullptr},
        {R"({"type":"room-lock-state"})", nullptr},
        // nested records and their defaults
        {R"({"type":"room-joined","userId":"u1","peers":["p1","p2"],"profile":{"name":"N"}})",
         R"(RoomJoined { user_id: "u1", peers: ["p1", "p2"], profile: Profile { name: "N", title: "", color: "", source_type: none } })"},
        {R"({"type":"room-joined","userId":"u1","peers":[],"profile":null})", R"(RoomJoined { user_id: "u1", peers: [], profile: none })"},
        {R"({"type":"room-joined","userId":"u1","peers":["p1"],"hostId":"p1"})",
         R"(RoomJoined { user_id: "u1", peers: ["p1"], profile: none, host_id: "p1" })"},
        {R"({"type":"room-joined","userId":"u1","peers":[],"hostId":7})", nullptr},
        {R"({"type":"room-joined","userId":"u1","peers":[],"profile":{"title":"t"}})", nullptr},
        {R"({"type":"room-joined","userId":"u1","peers":["p1",2]})", nullptr},
        {R"({"type":"sharecmd","style":{}})",
         R"(Sharecmd { from: "", style: ShareAvatarStyle { shape: "rect169", pos: "br", size: 0.33, scale: 1, off_x: 0, off_y: 0, ck: 0.5 } })"},
        {R"({"type":"sharecmd"})", nullptr},
        {R"({"type":"sharecmd","style":null})", nullptr},
        {R"({"type":"trimcmd","trim":{"top":0.25}})", R"(Trimcmd { from: "", trim: TrimSides { top: 0.25, bottom: 0, left: 0, right: 0 } })"},
        {R"({"type":"trimcmd","trim":{"top":"1"}})", nullptr},
        {R"({"type":"srcrect","rect":[0,0,1,1]})", R"(Srcrect { from: "", rect: [0, 0, 1, 1] })"},
        {R"({"type":"srcrect","rect":[0,0,1]})", nullptr},
        {R"({"type":"dispsize","from":"a","w":640,"h":360})", R"(Dispsize { from: "a", w: 640, h: 360, rect: none })"},
        {R"({"type":"dispsize","from":"a","w":640,"h":360,"rect":null})", R"(Dispsize { from: "a", w: 640, h: 360, rect: none })"},
        {R"({"type":"dispsize","from":"a","h":360})", nullptr},
        {R"({"type":"namecard","from":"a"})",
         R"(Namecard { from: "a", name: "", title: "", color: "", source_type: none, nw: none, nh: none, alpha_pack: false })"},
        {R"({"type":"namecard","from":"a","name":"名前","sourceType":"camera","nw":1920,"nh":1080.5,"alphaPack":true})",
         R"(Namecard { from: "a", name: "名前", title: "", color: "", source_type: "camera", nw: 1920, nh: 1080.5, alpha_pack: true })"},
        {R"({"type":"namecard"})", nullptr},
        {R"({"type":"host-bye"})", "HostBye { from: none }"},
        {R"({"type":"charbadge"})",
         R"(Charbadge { from: "", clear: false, show: false, size: 0, off_x: 0, off_y: 0, border: 0, img: none })"},
        // the lenient roombg video
        {R"({"type":"roombg-offer","img":"data:image/png;base64,AA","video":"x"})",
         R"(RoombgOffer { from: "", img: "data:image/png;base64,AA", name: "", video: none })"},
        {R"({"type":"roombg-offer","img":"data:image/png;base64,AA","video":{"hash":1}})",
         R"(RoombgOffer { from: "", img: "data:image/png;base64,AA", name: "", video: none })"},
        {R"({"type":"roombg-offer","img":null})", R"(RoombgOffer { from: "", img: none, name: "", video: none })"},
        {R"({"type":"roombg-offer","video":{"hash":"h","size":8000000,"w":1920,"h":1080,"durMs":30000}})",
         R"(RoombgOffer { from: "", img: none, name: "", video: RoombgVideoWire { hash: "h", size: 8000000, w: 1920, h: 1080, dur_ms: 30000 } })"},
        {R"({"type":"roombg-offer","name":3})", nullptr},
        {R"({"type":"roombg-select","owner":"o"})", R"(RoombgSelect { from: "", owner: "o", rev: "" })"},
        {R"({"type":"image-source","clear":true})", R"(ImageSource { from: "", clear: true, img: none })"},
        {R"({"type":"roombgv-req","from":"a","hash":"h"})", R"(RoombgvReq { from: "a", hash: "h" })"},
        {R"({"type":"composelock","locked":true})", R"(Composelock { from: "", locked: true })"},
        // the envelope: tags, non-objects, repeated keys
        {R"({"type":"Speaking","from":"a"})", nullptr},
        {R"({"type":"layout","items":[]})", nullptr},
        {R"({"type":13,"from":"a"})", nullptr},
        {R"({})", nullptr},
        {R"({"from":"a"})", nullptr},
        {R"("speaking")", nullptr},
        {R"(42)", nullptr},
        {R"(true)", nullptr},
        {R"(null)", nullptr},
        {R"(["speaking","a",true])", nullptr},
        {R"({"type":"speaking","from":"a","active":true,"active":false})", nullptr},
        {R"({"type":"sharecmd","style":{"size":0.3,"size":0.4}})", nullptr},
        {R"({"type":"room-full","type":"room-full"})", nullptr},
    };
    for (const auto& c : cases) {
        // All rows run through the same few checks, so the trace adds the row's text to a failure
        // message; otherwise it would not say which row failed.
        SCOPED_TRACE(c.text);
        auto ev = classify(c.text);
        if (c.server) {
            // ASSERT rather than EXPECT, since the next line dereferences this pointer. A row
            // classified the wrong way therefore ends the whole test, and the rows below it do not
            // run, while a wrong log line lets the loop go on.
            ASSERT_NE(ev.server(), nullptr);
            EXPECT_EQ(to_string(*ev.server()), c.server);
        } else {
            ASSERT_NE(ev.app(), nullptr);
            // In the rows that repeat a key, both sides can hold that key only once, so the two
            // parsers must also agree on which of its values is kept.
            EXPECT_EQ(*ev.app(), Json::parse(c.text));  // handed on whole and unchanged
        }
    }
}

// Guards the pairing of two lists kept by hand: the tag array and the alternatives of
// ServerMessage. Inserting a kind into one but not at the same place in the other makes the index
// check fail from there on.
TEST(ServerMessages, EveryTagSelectsItsVariant) {
    const auto& tags = server_message_tags();
    // Holds the required members of every kind at once. Extra keys change nothing in decoding, so
    // this one object serves all 28 tags. A new kind with a required member needs that member
    // added here, or its tag will decode as App.
    const Json minimal = {{"from", "a"}, {"userId", "u"}, {"peers", Json::array()}, {"locked", true},
                          {"sdp", "s"}, {"candidate", Json::object()}, {"rect", {0, 0, 1, 1}},
                          {"trim", Json::object()}, {"style", Json::object()}, {"cap", 1}, {"w", 1}, {"h", 1}};
    for (size_t i = 0; i < tags.size(); ++i) {
        // A fresh copy for each tag, because the next line may erase "from", which later kinds
        // such as offer and speaking require.
        Json v = minimal;
        // With "from" left in, a service kind counts as a member's relayed copy and would arrive
        // as App, so server() would be null.
        if (is_service_kind(tags[i])) v.erase("from");
        v["type"] = std::string(tags[i]);
        // No repeated-key marks are passed: a Json built in code never had a text in which a key
        // could occur twice.
        auto ev = event_from_value(v);
        ASSERT_NE(ev.server(), nullptr) << tags[i];
        // For example "kicked" is tag 6 and must give alternative 6, msg::Kicked. The tag_of check
        // below covers the way back from the message to its tag.
        EXPECT_EQ(ev.server()->index(), i);
        EXPECT_EQ(tag_of(*ev.server()), tags[i]);
    }
}

TEST(ServerMessages, TypedFieldsOfDecodedMessages) {
    auto ev = classify(R"({"type":"ice-candidate","from":"p","candidate":{"candidate":"c","sdpMid":null}})");
    // This reference points into ev, so it must not be used after ev is assigned again below.
    auto& ice = std::get<msg::IceCandidate>(*ev.server());
    // The candidate is kept as raw Json, and its null member survives, unlike optional fields of
    // the message itself, where null reads as absent.
    EXPECT_EQ(ice.candidate, Json::parse(R"({"candidate":"c","sdpMid":null})"));

    ev = classify(R"({"type":"kicked","until":-5})");
    // A negative number is still an instant: the state tells absent, null and at apart, never the
    // value of at_ms. The outer parentheses keep the macro from splitting its arguments at the
    // comma inside the braces.
    EXPECT_EQ(std::get<msg::Kicked>(*ev.server()).until, (KickUntil{KickUntil::State::at, -5}));
}

TEST(ServerMessages, InvalidTextIsNoValue) {
    // Each text fails for its own reason: bare words, a value cut short, no text at all,
    // characters after a complete value, and a string holding the byte 0xff, which is never valid
    // UTF-8.
    for (const char* text : {"ping", "pong", "{\"type\":", "", "{\"a\":1}x", "\"\xff\""}) {
        EXPECT_FALSE(parse_json_text(text)) << text;
    }
    // Every bracket is closed, so the depth of 200, above the limit of 128, is the only ground for
    // refusal. The 100 levels below have the same shape and must parse.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_FALSE(parse_json_text(deep));
    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_TRUE(parse_json_text(ok));
}

// The closed-channel text stands alone because that kind carries no detail, while the websocket
// text ends with the detail it was given.
TEST(SignalError, DisplayTexts) {
    EXPECT_EQ(SignalError::send_closed().to_string(), "send channel closed");
    EXPECT_EQ(SignalError::websocket("connection refused").to_string(), "websocket error: connection refused");
}

}  // namespace
}  // namespace mirun::signal
