#pragma once
// What the rest of the program hands to the network thread "mirun-net": the page's commands over
// one unbounded channel.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/channel.hpp"

namespace mirun::app::net {

// The answer a page waits for on its join: nothing once the service admits the participant, or
// the reason the room turned it away at the door. Given once; a join that ends without a verdict
// (taken but never admitted, or dropped) answers nothing, as a join taken always did.
class JoinAnswer {
public:
    using Reply = std::function<void(std::optional<std::string> refusal)>;
    explicit JoinAnswer(Reply reply) : reply_(std::move(reply)) {}
    JoinAnswer(const JoinAnswer&) = delete;
    JoinAnswer& operator=(const JoinAnswer&) = delete;
    ~JoinAnswer() { give(std::nullopt); }

    // False when the answer was already given.
    bool give(std::optional<std::string> refusal) {
        Reply reply;
        {
            std::lock_guard lock(m_);
            reply = std::exchange(reply_, nullptr);
        }
        if (!reply) return false;
        reply(std::move(refusal));
        return true;
    }

private:
    std::mutex m_;
    Reply reply_;
};

struct Join {
    std::string name;
    std::string room;
    std::shared_ptr<JoinAnswer> answer;  // none: nobody waits (the start-up's own join)
};
struct Leave {};
struct RestartPipeline {};

using NetCommand = std::variant<Join, Leave, RestartPipeline>;

using NetSender = base::Channel<NetCommand>::Sender;
using NetReceiver = base::Channel<NetCommand>::Receiver;

}  // namespace mirun::app::net
