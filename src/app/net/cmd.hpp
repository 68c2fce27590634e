#pragma once
// What the commands ask of the network thread "mirun-net".
#include <string>
#include <variant>

namespace mirun::app::net {

struct Join {
    std::string name;
    std::string room;
};
struct Leave {};
struct RestartPipeline {};

using NetCommand = std::variant<Join, Leave, RestartPipeline>;

}  // namespace mirun::app::net
