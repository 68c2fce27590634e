#pragma once
// Shared by the send operations and the connection's tasks; not for other callers.
#include <atomic>
#include <string>

#include "signal/client.hpp"

namespace mirun::signal {

// Owned only by SignalClient copies: the keep-alive holds a weak reference, so when the last
// handle goes the outgoing queue ends and the writer closes the connection.
struct SignalClient::Core {
    std::string user_id;
    OutgoingSender tx;
    std::atomic<bool> closed{false};
};

}  // namespace mirun::signal
