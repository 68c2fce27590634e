/*
 * Checks the SDP helpers, the signalling envelope and the framing of files sent in chunks, mostly
 * by comparing exact results for small inputs. Many tests run a table of cases and print the input
 * or a label on failure, so a new rule usually means a new row. The file framing test is
 * different: it drives one receive state through a long sequence, and each step relies on the
 * state the step before it left behind.
 */
#include "rtc/sdp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rtc/file_channel.hpp"
#include "rtc/signal_message.hpp"

using namespace mirun::rtc;
using nlohmann::json;

TEST(MungeSdp, LineEndsBlankLinesAndBandwidth) {
    struct Case { const char* in; const char* out; };
    // In the fourth case only the first c= line of the video section is followed by b=AS:4000; the
    // section's own b=AS:1 stays, and audio gets nothing. In the fifth, "m=video 1" has no c=
    // line, so nothing is added there, and the next section still gets its own.
    const Case cases[] = {
        {"", ""},
        {"v=0\nc=IN IP4 0.0.0.0", "v=0\r\nc=IN IP4 0.0.0.0\r\n"},  // session c= gets nothing
        {"a\r\r\n\n\nb\n", "a\r\nb\r\n"},
        {"m=video 9 X\nc=IN\nc=IN2\nb=AS:1\nm=audio 9\nc=IN\n",
         "m=video 9 X\r\nc=IN\r\nb=AS:4000\r\nc=IN2\r\nb=AS:1\r\nm=audio 9\r\nc=IN\r\n"},
        {"m=videox 9\nc=IN\nm=video 1\na=x\nm=video 2\nc=IN\n",
         "m=videox 9\r\nc=IN\r\nb=AS:4000\r\nm=video 1\r\na=x\r\nm=video 2\r\nc=IN\r\nb=AS:4000\r\n"},
        {"m=application 9\nc=IN\n", "m=application 9\r\nc=IN\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(munge_sdp(c.in), c.out) << c.in;
}

TEST(SdpHelpers, MediaLinesAndUfrag) {
    // The bare "m=" is kept, while a direction with a trailing blank or a value, "x=m" and a lone
    // "m" are not.
    auto lines = media_lines("m=\r\nm=video 9\na=sendrecv\na=sendonly \na=recvonly:x\nx=m\na=inactive\r\nm");
    EXPECT_EQ(lines, (std::vector<std::string>{"m=", "m=video 9", "a=sendrecv", "a=inactive"}));

    EXPECT_EQ(ice_ufrag("v=0\na=ice-ufrag:  ab c \t\r\na=ice-ufrag:zz\n"), "ab c");
    // An empty value and an absent line must differ: this comparison would fail on nullopt, which
    // the next one expects.
    EXPECT_EQ(ice_ufrag("a=ice-ufrag:\n"), "");
    EXPECT_EQ(ice_ufrag("a=ice-ufrag\na=ice-pwd:x\n"), std::nullopt);
    EXPECT_EQ(ice_ufrag("a=ice-ufrag:\xE3\x80\x80u1\xE3\x80\x80\n"), "u1");  // ideographic space trimmed
}

TEST(SdpHelpers, DescriptionBoundsCountBytesSectionsAndLines) {
    // Each section adds two lines, so 33 sections make only 67 lines with the v= line, and the
    // section bound is the only one crossed.
    const std::string section = "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n";
    auto sections = [&](size_t n) {
        std::string s = "v=0\r\n";
        for (size_t i = 0; i < n; ++i) s += section;
        return s;
    };
    // Each line is 17 bytes, so 4096 of them take 69632 bytes, well under the byte bound; the
    // "lines" case can fail only on its line count.
    auto lines = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "a=ssrc:1 cname:x\n";
        return s;
    };
    struct Case {
        std::string sdp;
        const char* refused;  // what the reason names; nothing when within
    } cases[] = {
        {sections(3), nullptr},
        {sections(kMaxMediaSections), nullptr},
        {sections(kMaxMediaSections + 1), "media sections"},
        {"m=video\nm=audio\nxm=\n a=m=", nullptr},  // only lines that begin with m= count
        {lines(kMaxDescriptionLines), nullptr},
        {lines(kMaxDescriptionLines) + "a=x", "lines"},  // a last line without its end counts
        {std::string(kMaxDescriptionBytes, 'a'), nullptr},
        {std::string(kMaxDescriptionBytes + 1, 'a'), "bytes"},
    };
    for (const auto& c : cases) {
        const auto over = description_over_bounds(c.sdp);
        if (!c.refused) {
            // The streamed part is evaluated only when the check fails, that is when over holds a
            // value, so the dereference is valid.
            EXPECT_FALSE(over) << *over;
            continue;
        }
        // Stops the test here if there is no reason text, since the next line reads through over.
        ASSERT_TRUE(over) << c.refused;
        EXPECT_NE(over->find(c.refused), std::string::npos) << *over;
    }
}

TEST(SdpHelpers, CandidateFromJson) {
    EXPECT_EQ(ice_candidate_from_json(json::array()), CandidateInit{});
    EXPECT_EQ(ice_candidate_from_json("x"), CandidateInit{});
    EXPECT_EQ(ice_candidate_from_json(nullptr), CandidateInit{});
    struct Case { json idx; std::optional<uint16_t> want; };
    // A float, a string and a negative number leave the index unset; 65537 wraps to 1 in 16 bits;
    // 0 must come back as a set index and not as a missing one.
    const Case cases[] = {{1.0, std::nullopt}, {"1", std::nullopt}, {-1, std::nullopt}, {65537, 1}, {0, 0}};
    for (const auto& c : cases) {
        auto got = ice_candidate_from_json(json{{"candidate", "candidate:1"}, {"sdpMLineIndex", c.idx}, {"sdpMid", 3}});
        EXPECT_EQ(got.sdp_mline_index, c.want) << c.idx.dump();
        EXPECT_EQ(got.candidate, "candidate:1");
        EXPECT_FALSE(got.sdp_mid);
    }
    auto full = ice_candidate_from_json(json{{"candidate", "c"}, {"sdpMid", "1"}, {"usernameFragment", "u"}});
    EXPECT_EQ(full.sdp_mid, "1");
    EXPECT_EQ(full.username_fragment, "u");
}

TEST(SdpHelpers, MlineIndexFromMid) {
    const char* sdp = "v=0\r\nm=video 9\r\na=mid:v\r\nm=audio 9\r\na=mid:a\r\nm=application 9\r\na=mid:2\r\n";
    CandidateInit c;
    c.sdp_mid = "a";
    EXPECT_EQ(mline_index_for(c, sdp), 1u);
    c.sdp_mid = "2";
    EXPECT_EQ(mline_index_for(c, sdp), 2u);
    c.sdp_mid = "none";
    EXPECT_EQ(mline_index_for(c, sdp), std::nullopt);
    // The mid is still "none", which matches no section, so the 0 below can only come from the
    // given index.
    c.sdp_mline_index = 0;
    EXPECT_EQ(mline_index_for(c, sdp), 0u);
}

TEST(SdpHelpers, CandidateTypes) {
    EXPECT_EQ(candidate_type("candidate:1 1 UDP 1 127.0.0.1 5000 typ host"), CandidateType::host);
    EXPECT_EQ(candidate_type("candidate:1 1 UDP 1 1.2.3.4 5000 typ  srflx raddr x"), CandidateType::srflx);
    EXPECT_EQ(candidate_type("a typ prflx"), CandidateType::prflx);
    EXPECT_EQ(candidate_type("a typ relay"), CandidateType::relay);
    EXPECT_EQ(candidate_type("a b c"), CandidateType::host);
    EXPECT_EQ(candidate_type("a typ"), CandidateType::host);
}

TEST(SdpHelpers, DeclaredVideoCodec) {
    // Our own number, and the one a browser offered that the answer took over.
    for (std::string pt : {"102", "108"}) {
        // Replaces until no "PT" is left. This ends because pt is digits only, and it needs
        // templates that hold "PT" nowhere but in place of a payload type.
        auto with_pt = [&](std::string text) {
            for (size_t i; (i = text.find("PT")) != std::string::npos;) text.replace(i, 2, pt);
            return text;
        };
        // The input lacks goog-remb and has the other feedback in another order. The whole list
        // must appear where the first nack stood, with transport-cc after it and the audio section
        // unchanged.
        std::string stack = with_pt(
            "m=video 9 UDP/TLS/RTP/SAVPF PT\r\na=rtpmap:PT H264/90000\r\na=rtcp-fb:PT nack\r\na=rtcp-fb:PT nack pli\r\n"
            "a=rtcp-fb:PT ccm fir\r\na=rtcp-fb:PT transport-cc\r\n"
            "a=fmtp:PT packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\na=rtcp-fb:111 transport-cc\r\n"
            "a=fmtp:111 minptime=10;useinbandfec=1\r\n");
        EXPECT_EQ(declare_video_codec(stack),
                  with_pt("m=video 9 UDP/TLS/RTP/SAVPF PT\r\na=rtpmap:PT H264/90000\r\na=rtcp-fb:PT goog-remb\r\n"
                          "a=rtcp-fb:PT ccm fir\r\na=rtcp-fb:PT nack\r\na=rtcp-fb:PT nack pli\r\n"
                          "a=rtcp-fb:PT transport-cc\r\n"
                          "a=fmtp:PT level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
                          "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\n"
                          "a=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"))
            << pt;
    }
}

TEST(SdpHelpers, OfferedH264PayloadType) {
    auto h264 = [](int pt, const char* fmtp) {
        return fmt::format("a=rtpmap:{0} H264/90000\r\na=fmtp:{0} {1}\r\n", pt, fmtp);
    };
    const std::string cb1 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
    // A browser's order: baseline before constrained baseline, mode 0 beside mode 1.
    const std::string browser = "m=video 9 UDP/TLS/RTP/SAVPF 96 102 104 108 114 116\r\na=rtpmap:96 VP8/90000\r\n" +
                                h264(102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f") +
                                h264(104, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f") +
                                h264(108, cb1.c_str()) +
                                h264(114, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f") +
                                h264(116, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f");
    struct Case { std::string what, sdp; std::optional<int> want; };
    // In "the first listed wins" the attributes of 108 come before those of 97, so only the m=
    // line's order can explain 97. In "other levels and spellings" the encoding name is in lower
    // case, the parameters are swapped, and 42C00D passes because 0xC0 has bit 0x40 set. The 300
    // row meets every codec condition and fails on the number alone.
    const Case cases[] = {
        {"our own offer", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n" + h264(102, cb1.c_str()), 102},
        {"a browser's numbers", browser, 108},
        {"the first listed wins", "m=video 9 X 97 108\r\n" + h264(108, cb1.c_str()) + h264(97, cb1.c_str()), 97},
        {"other levels and spellings", "m=video 9 X 35\r\na=rtpmap:35 h264/90000\r\na=fmtp:35 profile-level-id=42C00D;packetization-mode=1\r\n", 35},
        {"mode 0 only", "m=video 9 X 114\r\n" + h264(114, "packetization-mode=0;profile-level-id=42e01f"), std::nullopt},
        {"baseline without the constraint", "m=video 9 X 102\r\n" + h264(102, "packetization-mode=1;profile-level-id=42001f"), std::nullopt},
        {"not listed in the media line", "m=video 9 X 96\r\n" + h264(108, cb1.c_str()), std::nullopt},
        {"only the first video section counts",
         "m=video 9 X 96\r\na=rtpmap:96 VP8/90000\r\nm=video 9 X 108\r\n" + h264(108, cb1.c_str()), std::nullopt},
        {"audio is no video", "m=audio 9 X 108\r\n" + h264(108, cb1.c_str()), std::nullopt},
        {"a payload type out of range", "m=video 9 X 300\r\n" + h264(300, cb1.c_str()), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(offered_h264_payload_type(c.sdp), c.want) << c.what;
}

TEST(SignalEnvelope, AddressingAndTypes) {
    const std::string self = "me";
    auto parse = [&](const json& j) { return parse_signal_envelope(j.dump(), self); };
    // Called directly, because the parse helper dumps a json value and so could not produce broken
    // text.
    EXPECT_FALSE(parse_signal_envelope("{not json", self));
    EXPECT_FALSE(parse({{"to", "other"}, {"payload", 1}}));
    EXPECT_FALSE(parse({{"payload", 1}}));
    EXPECT_FALSE(parse({{"to", 5}, {"payload", 1}}));
    EXPECT_FALSE(parse({{"to", "me"}}));
    EXPECT_FALSE(parse({{"to", "me"}, {"payload", {{"type", "offer"}}}}));
    EXPECT_FALSE(parse({{"to", "me"}, {"payload", {{"type", "answer"}, {"sdp", 3}}}}));
    EXPECT_FALSE(parse({{"to", "me"}, {"payload", {{"type", "ice-candidate"}}}}));
    auto offer = parse({{"to", "me"}, {"payload", {{"type", "offer"}, {"sdp", "v=0"}}}});
    ASSERT_TRUE(offer && std::holds_alternative<dc_signal::Offer>(*offer));
    EXPECT_EQ(std::get<dc_signal::Offer>(*offer).sdp, "v=0");
    // A null candidate is accepted, while the same message without the key was refused above.
    auto cand = parse({{"to", "me"}, {"payload", {{"type", "ice-candidate"}, {"candidate", nullptr}}}});
    ASSERT_TRUE(cand && std::holds_alternative<dc_signal::Candidate>(*cand));
    auto app = parse({{"to", "me"}, {"from", 9}, {"payload", {{"type", "layout"}, {"x", 1}}}});
    ASSERT_TRUE(app && std::holds_alternative<dc_signal::App>(*app));
    EXPECT_EQ(std::get<dc_signal::App>(*app).payload["x"], 1);
    // A type that is not a string does not reject the message; it arrives as App, as an unknown
    // type name does.
    auto untyped = parse({{"to", "me"}, {"payload", {{"type", 7}}}});
    ASSERT_TRUE(untyped && std::holds_alternative<dc_signal::App>(*untyped));
    // A peer's payload nested past the limit is dropped, not copied level by level.
    const size_t deep = 150000;
    std::string objects;
    for (size_t i = 0; i < deep; ++i) objects += "{\"a\":";
    objects += "1" + std::string(deep, '}');
    const std::string arrays = std::string(deep, '[') + std::string(deep, ']');
    // The envelope is joined as text, so the test itself never builds a deeply nested json value.
    // The first payload puts the depth under one key with a plain key after it.
    for (const auto& payload : {"{\"a\":" + arrays + ",\"b\":1}", objects, arrays})
        EXPECT_FALSE(parse_signal_envelope("{\"to\":\"me\",\"payload\":" + payload + "}", self));
}

TEST(SignalEnvelope, KeyOrderAndSequence) {
    auto a = json::parse(make_signal_envelope("u1", "u2", {{"k", 1}}));
    auto b = make_signal_envelope("u1", "u3", 5);
    std::string id_a = a["id"];
    ASSERT_EQ(id_a.rfind("u1-app-", 0), 0u);
    // The prefix "u1-app-" is 7 characters long, so the number starts there. The next id is
    // checked against it as n + 1, which leaves the counter's starting point open. The two
    // envelopes must be made back to back for this to hold.
    uint64_t n = std::stoull(id_a.substr(7));
    EXPECT_EQ(b, "{\"from\":\"u1\",\"id\":\"u1-app-" + std::to_string(n + 1) + "\",\"payload\":5,\"to\":\"u3\"}");
}

namespace {
const std::string kHash(64, 'a');
const std::string kHash2(64, 'b');
// size is a json value so that cases can pass a wrong type; the null default leaves the key out,
// as end and abort need.
std::string ctl(const std::string& t, const std::string& hash, json size = nullptr) {
    json j{{"t", t}, {"hash", hash}};
    if (!size.is_null()) j["size"] = size;
    return j.dump();
}
}  // namespace

TEST(FileChannel, Framing) {
    FileReceiveState s;
    std::vector<uint8_t> chunk(10, 7);
    // Malformed controls are ignored.
    for (const std::string& bad :
         {ctl("begin", std::string(63, 'a'), 5), ctl("begin", std::string(65, 'a'), 5),
          ctl("begin", "A" + std::string(63, 'a'), 5), ctl("begin", kHash, 0), ctl("begin", kHash, 16000001),
          ctl("begin", kHash, -3), ctl("begin", kHash, 1.5), ctl("begin", kHash, "5"), ctl("begin", kHash),
          ctl("bogus", kHash, 5), std::string("[1]"), std::string("nope"),
          ctl("begin", kHash, 5) + std::string(513 - ctl("begin", kHash, 5).size(), ' ')}) {
        // The last case is a valid begin padded with blanks to 513 bytes, so only its length can
        // be the reason for refusal; 512 bytes are accepted below.
        EXPECT_FALSE(file_text_message(s, "p", bad)) << bad;
        EXPECT_TRUE(std::holds_alternative<FileReceiveState::Idle>(s.state)) << bad;
    }
    EXPECT_FALSE(file_binary_message(s, "p", chunk));  // idle chunk
    EXPECT_FALSE(file_text_message(s, "p", ctl("end", kHash)));  // end without begin

    std::string at_limit = ctl("begin", kHash, 3) + std::string(512 - ctl("begin", kHash, 3).size(), ' ');
    EXPECT_EQ(file_text_message(s, "p", at_limit), FileEvent(file_event::Begin{"p", kHash, 3}));
    // Begin is accepted while another transfer is open and replaces it without an Abort. 16000000
    // is the largest size taken, as 16000001 was refused above.
    EXPECT_EQ(file_text_message(s, "p", ctl("begin", kHash, 16000000)), FileEvent(file_event::Begin{"p", kHash, 16000000}));
    EXPECT_EQ(file_text_message(s, "p", ctl("begin", kHash, 20)), FileEvent(file_event::Begin{"p", kHash, 20}));
    EXPECT_EQ(file_binary_message(s, "p", chunk), FileEvent(file_event::Chunk{"p", chunk}));
    EXPECT_FALSE(file_binary_message(s, "p", {}));
    // Only 10 of the 20 announced bytes have come, and the matching end still gives End: a short
    // transfer is not reported by this event.
    EXPECT_EQ(file_text_message(s, "p", ctl("end", kHash)), FileEvent(file_event::End{"p", kHash}));

    // Overrun: Abort, then Failed ignores begin and chunks until end/abort.
    file_text_message(s, "p", ctl("begin", kHash, 15));
    // 10 of 15 bytes fit; the same chunk again would make 20, which brings the Abort.
    file_binary_message(s, "p", chunk);
    EXPECT_EQ(file_binary_message(s, "p", chunk), FileEvent(file_event::Abort{"p", kHash}));
    EXPECT_FALSE(file_text_message(s, "p", ctl("begin", kHash2, 5)));
    EXPECT_FALSE(file_binary_message(s, "p", chunk));
    // The abort names another hash and still clears the failed state. It gives no event, since the
    // Abort was reported at the overrun.
    EXPECT_FALSE(file_text_message(s, "p", ctl("abort", kHash2)));
    EXPECT_TRUE(std::holds_alternative<FileReceiveState::Idle>(s.state));

    // Oversized chunk, and end with another hash.
    file_text_message(s, "p", ctl("begin", kHash, 100000));
    // 100000 bytes were announced, so the chunk is refused for its own size and not for the total.
    EXPECT_EQ(file_binary_message(s, "p", std::vector<uint8_t>(16385)), FileEvent(file_event::Abort{"p", kHash}));
    // Leaves the failed state; without this the begin on the next line would be ignored.
    file_text_message(s, "p", ctl("end", kHash));
    file_text_message(s, "p", ctl("begin", kHash, 10));
    // The event carries the hash of the open transfer, not the one in the message. No further end
    // is needed afterwards: the next begin opens a transfer, as the last check shows.
    EXPECT_EQ(file_text_message(s, "p", ctl("end", kHash2)), FileEvent(file_event::Abort{"p", kHash}));
    file_text_message(s, "p", ctl("begin", kHash, 10));
    EXPECT_EQ(file_text_message(s, "p", ctl("abort", kHash2)), FileEvent(file_event::Abort{"p", kHash}));
}
