#pragma once
// Display-size reports: every participant tells each peer which part of that peer's picture it
// shows and how large ("dispsize"), every 2.5 s when something moved; the compose lock crops the
// sent picture to the union of what it is told.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/layers/canvas.hpp"
#include "app/layers/layer.hpp"
#include "base/channel.hpp"
#include "rtc/rtc.hpp"
#include "signal/messages.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

struct DispsizeReport {
    std::string peer;
    double w = 0, h = 0;  // canvas pixels, zoom included
    NormRect rect;        // the visible part of the peer's full picture
};

// The part of the peer's full picture that a "peer:" layer shows, after its trim, the cover fit
// of a mask, and its zoom and pan.
NormRect visible_rect_of_peer_layer(const LayerState& layer, CanvasSize canvas);
// A "peer:" layer's report: 64 x 64 while hidden; none for other layers, for a shown size under a
// pixel, or for a size that is not a finite number.
std::optional<DispsizeReport> reported_layer_entry(const LayerState& layer, CanvasSize canvas);
nlohmann::json dispsize_message(const DispsizeReport& report);

// What the sender last reported to each peer, for one session.
class DispsizeMemory {
public:
    // The reports that moved past the thresholds since the last one to the same peer (or are the
    // first), recorded as sent.
    std::vector<DispsizeReport> take_due(const std::vector<DispsizeReport>& reports);
    // A departed peer gets a fresh report when it comes back.
    void forget(const std::string& peer);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, DispsizeReport> last_;
};

// A peer's report of what it shows of the own picture, kept in its peer record; under the compose
// lock a part outside the current crop widens it.
void on_dispsize(SharedState& state, const std::string& from, double w, double h,
                 const std::optional<signal::Rect>& rect);

inline constexpr std::chrono::milliseconds kDispsizeInterval{2500};

// One task per session: a report pass at once and then every interval (missed ticks skipped);
// each due report goes over the peer's data channel, else through the service with "to". Ends
// when every sender of `stop` is gone.
boost::asio::awaitable<void> send_dispsize_loop(std::shared_ptr<SharedState> state, rtc::Rtc rtc,
                                                std::shared_ptr<DispsizeMemory> memory,
                                                base::Channel<std::monostate>::Receiver stop,
                                                std::chrono::milliseconds interval = kDispsizeInterval);

}  // namespace mirun::app::layout
