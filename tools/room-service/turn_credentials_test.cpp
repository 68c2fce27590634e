// What "/turn-credentials" reads from its request and hands out.
#include "turn_credentials.hpp"

#include <gtest/gtest.h>

namespace mirun::room_service {
namespace {

TEST(TurnCredentials, TheAskerIsNamedWhole) {
    // Neither the order of the keys nor an extra one matters, while an empty value or a key
    // without '=' counts as missing.
    const std::pair<const char*, bool> targets[] = {
        {"/turn-credentials?room=ROOM22&userId=aaaa0001&vid=0123", true},
        {"/turn-credentials?vid=0123&userId=aaaa0001&room=ROOM22&client=x", true},
        {"/turn-credentials", false},
        {"/turn-credentials?room=ROOM22&userId=aaaa0001", false},
        {"/turn-credentials?room=ROOM22&userId=aaaa0001&vid=", false},
        {"/turn-credentials?room&userId&vid", false},
    };
    for (const auto& [target, named] : targets) EXPECT_EQ(turn_ask_of(target).has_value(), named) << target;
    auto ask = turn_ask_of("/turn-credentials?room=ROOM22&userId=aaaa0001&vid=0123");
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->room, "ROOM22");
    EXPECT_EQ(ask->user_id, "aaaa0001");
    EXPECT_EQ(ask->vid, "0123");
}

// The relay recomputes the password from the name and the secret, so both must follow the
// convention to the byte.
TEST(TurnCredentials, ASecretGivesANameThatExpiresAndItsHmac) {
    EXPECT_EQ(turn_rest_password("north-wind", "1700086400:aaaa0001"), "5SEkru2Rn/1OlblL14VOKDAxoaX=");
    TurnConfig config{.url = "turn:127.0.0.1:3478", .username = "u", .credential = "c", .secret = "north-wind"};
    // The name's expiry is 1'700'000'000 + 86'400 = 1'700'086'400, which makes the password the
    // one checked above; the static "u" and "c" must not show through. nlohmann::json keeps object
    // keys sorted, so "credential" comes first in the text although the code adds "urls" first.
    EXPECT_EQ(turn_servers(config, "aaaa0001", 1'700'000'000).dump(),
              R"([{"credential":"5SWgws2Vj/2WzqfS63XLWCRuzuE=","urls":["turn:127.0.0.1:3478"],"username":"1700086400:aaaa0001"}])");
    // Without a secret the static pair goes out unchanged, and neither the time nor the user id
    // affects it.
    config.secret.clear();
    EXPECT_EQ(turn_servers(config, "aaaa0001", 1'700'000'000).dump(),
              R"([{"credential":"c","urls":["turn:127.0.0.1:3478"],"username":"u"}])");
    // No relay URL gives an empty array, even with a static pair still set.
    config.url.clear();
    EXPECT_EQ(turn_servers(config, "aaaa0001", 1'700'000'000).dump(), "[]");
}

}  // namespace
}  // namespace mirun::room_service
