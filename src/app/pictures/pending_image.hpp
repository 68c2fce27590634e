#pragma once
// A picture a peer sent as a data URL, waiting for the page to decode it.
#include <string>

namespace mirun::app {

struct PendingImage {
    std::string peer_id;
    std::string data_url;
};

}  // namespace mirun::app
