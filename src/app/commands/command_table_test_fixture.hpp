#pragma once
// The program's own command table for a test, called through the same entry the shells use, with
// the data folder in a fresh temporary folder.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>

#include "app/commands/commands.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"

namespace mirun::app::commands {

class CommandTableTest : public ::testing::Test {
protected:
    CommandTableTest() {
        auto [tx, rx] = base::make_channel<net::NetCommand>();
        app_.shared = SharedState::create();
        app_.net_tx = std::move(tx);
        rx_.emplace(std::move(rx));
    }
    // A command that answers later than its call returns is "<no answer>"; an unknown one "<unhandled>".
    platform::shell::CommandReply invoke(std::string_view name, std::string_view args = "{}") {
        return *invoke_later(name, args);
    }
    // The same, with the reply kept where an answer that comes later still lands.
    std::shared_ptr<platform::shell::CommandReply> invoke_later(std::string_view name, std::string_view args = "{}") {
        auto reply = std::make_shared<platform::shell::CommandReply>(platform::shell::CommandReply{false, "<no answer>"});
        bool handled = invoke_handler(app_, command_table(), name, args, [reply](auto r) { *reply = std::move(r); });
        if (!handled) reply->text = "<unhandled>";
        return reply;
    }

    testing::TempDataDir data_;
    AppState app_;
    std::optional<net::NetReceiver> rx_;
};

}  // namespace mirun::app::commands
