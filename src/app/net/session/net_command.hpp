#pragma once
// What the rest of the program hands to the network thread "mirun-net": the page's commands over
// one unbounded channel.
#include <string>
#include <variant>

#include "base/channel.hpp"

namespace mirun::app::net {

struct Join {
    std::string name;
    std::string room;
};
struct Leave {};
struct RestartPipeline {};

using NetCommand = std::variant<Join, Leave, RestartPipeline>;

using NetSender = base::Channel<NetCommand>::Sender;
using NetReceiver = base::Channel<NetCommand>::Receiver;

}  // namespace mirun::app::net
