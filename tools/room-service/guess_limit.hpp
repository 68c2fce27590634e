#pragma once
// How fast connections may try room codes that lead nowhere, per address and over the whole
// service, so that codes cannot be found by trying them one after another.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace mirun::room_service {

// A household opens a few rooms an evening and reconnects into rooms that went empty; a guesser
// needs hundreds of tries a second to find anything.
inline constexpr double kGuessesPerAddressBurst = 30;
inline constexpr double kGuessesPerAddressPerSecond = 1;
inline constexpr double kGuessesBurst = 300;
inline constexpr double kGuessesPerSecond = 10;

class GuessLimit {
public:
    using Clock = std::function<int64_t()>;  // milliseconds
    explicit GuessLimit(Clock now) : now_(std::move(now)) {}
    // Whether `address` may try a code at all: asked before the room is looked up, so that an
    // address out of tries learns nothing of which codes are taken.
    bool may_try(const std::string& address);
    // Counts a try whose code named no room.
    void missed(const std::string& address);

private:
    struct Bucket {
        double tokens;
        int64_t at;
    };
    void refill(Bucket& b, double burst, double per_second, int64_t now) const;

    Clock now_;
    Bucket total_{kGuessesBurst, 0};
    std::map<std::string, Bucket, std::less<>> per_address_;
    int64_t last_sweep_ = 0;
};

}  // namespace mirun::room_service
