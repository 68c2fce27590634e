/*
 * Decides when the room's arrangement is worth saving and runs the loop that saves it. At each
 * tick the coroutine takes the room's fingerprint and asks the debounce whether it is due. After a
 * save it hands that same text back as written, which ends the change.
 */
#include "app/layout/layout_memory_keeper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/layout/layout_memory.hpp"

namespace mirun::app::layout {

namespace asio = boost::asio;

MemoryWriteDebounce::MemoryWriteDebounce(std::optional<std::string> written, Clock::duration longest_wait)
    : written_(std::move(written)), longest_wait_(longest_wait) {}

// With a 500 ms tick and a 3 s wait, a drag first seen at 0 s is due at 3 s; after written(), a
// change first seen at 3.5 s is due at 6.5 s.
bool MemoryWriteDebounce::due(const std::optional<std::string>& current, Clock::time_point now) {
    if (!current || current == written_) {
        seen_.reset();
        changing_since_.reset();
        return false;
    }
    if (current == seen_) return true;
    seen_ = current;
    if (!changing_since_) changing_since_ = now;
    return now - *changing_since_ >= longest_wait_;
}

void MemoryWriteDebounce::written(std::string text) {
    written_ = std::move(text);
    seen_.reset();
    changing_since_.reset();
}

asio::awaitable<void> keep_room_layout_memory(std::shared_ptr<SharedState> state, std::weak_ptr<const void> session,
                                              std::chrono::milliseconds tick, std::chrono::milliseconds longest_wait) {
    auto ex = co_await asio::this_coro::executor;
    // What the room looks like on joining is already what the file holds, or what the restore
    // is about to change: only a change from here on is written.
    MemoryWriteDebounce debounce(room_layout_fingerprint(*state), longest_wait);
    asio::steady_timer timer(ex);
    for (;;) {
        timer.expires_after(tick);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (session.expired()) co_return;
        // Taken before the save, so a change landing between the two still differs from the
        // recorded text at the next look.
        auto current = room_layout_fingerprint(*state);
        if (!debounce.due(current, MemoryWriteDebounce::Clock::now())) continue;
        remember_room_layout(*state);
        debounce.written(std::move(*current));
    }
}

}  // namespace mirun::app::layout
