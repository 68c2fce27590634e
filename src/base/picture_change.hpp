#pragma once
// Where a picture that is kept and rewritten in place differs from the one it held before, so
// that what is drawn or converted from it again is redone only there. Avatars change in a part of
// their rows from frame to frame; the ground around them stays.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

namespace mirun::base {

// Rows [first, end).
struct RowSpan {
    uint32_t first = 0, end = 0;

    bool empty() const { return first >= end; }
    bool meets(uint32_t from, uint32_t to) const { return first < to && from < end; }
    void add(RowSpan o) {
        if (o.empty()) return;
        if (empty())
            *this = o;
        else
            *this = {std::min(first, o.first), std::max(end, o.end)};
    }
    bool operator==(const RowSpan&) const = default;
};

// A process-wide name for each state a kept picture passes through; never 0.
inline uint64_t next_picture_serial() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct PictureChange {
    uint64_t serial = 0;    // this picture's; 0 when nobody keeps count
    uint64_t previous = 0;  // the picture it was made from in place; 0 when new
    RowSpan rows;           // the only rows that differ from `previous`

    // A picture that follows none before it.
    static PictureChange fresh(uint32_t height) { return {next_picture_serial(), 0, {0, height}}; }
    // The same storage rewritten: only `changed` differs from what it held.
    PictureChange next(RowSpan changed) const { return {next_picture_serial(), serial, changed}; }
    // The rows that differ from picture `seen`: none when it is this one, `rows` when it is the one
    // before; unknown otherwise.
    std::optional<RowSpan> since(uint64_t seen) const {
        if (serial == 0 || seen == 0) return std::nullopt;
        if (seen == serial) return RowSpan{};
        if (seen == previous) return rows;
        return std::nullopt;
    }
};

}  // namespace mirun::base
