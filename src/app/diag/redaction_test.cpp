#include "app/diag/redaction.hpp"

#include <gtest/gtest.h>

#include "app/diag/environment.hpp"
#include "app/diag/session_log.hpp"

namespace mirun::app {
namespace {

TEST(Uploads, CredentialsAreRedacted) {
    EXPECT_EQ(redact_secrets("turn://user:pass@host:3478/x and https://a@b.c"),
              "turn://[redacted]@host:3478/x and https://[redacted]@b.c");
    EXPECT_EQ(redact_secrets("http://127.0.0.1:47800/beta-log"), "http://127.0.0.1:47800/beta-log");
    set_env_info("送信", "via https://u:p@relay/");
    EXPECT_EQ(env_info_lines().back(), "送信: via https://[redacted]@relay/");
    reset_session_log();
}

}  // namespace
}  // namespace mirun::app
