#pragma once
// Which macroblocks of a picture are as they were, so that the software encoder skips them without
// looking. Most of an avatar's picture is the same from frame to frame (the clear ground around
// it, the packed alpha of a still body), and finding that out block by block was a fifth of the
// encoder's time. The conversion into the encoder's picture marks the blocks it changes as it
// overwrites the picture before, which it reads anyway to write it.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/picture_change.hpp"

namespace mirun::encode {

// The rows of the picture last converted into the encoder's planes, so that a conversion passes
// over rows that come again: comparing a row spares converting it, and most rows of an avatar's
// picture come again.
class SourceRows {
public:
    // A picture of `rows` rows of `row_bytes` begins; whether the rows held are its predecessor's,
    // of its shape, so that rows found equal to them are in the planes already.
    bool begin(size_t row_bytes, uint32_t rows);
    // Where the next picture to begin differs from the one before it, when its maker keeps count:
    // rows outside that, if the one before is the one held, are taken as they are without a look.
    void expect(const base::PictureChange& change) { coming_ = change; }
    // Whether rows [y, y + n) of `src` (rows `stride` apart) are those held; if not, they are held
    // from now on.
    bool repeated(const uint8_t* src, size_t stride, uint32_t y, uint32_t n);
    // Every row of the picture begun went through repeated().
    void end() {
        ended_ = held_ = true;
        held_serial_ = std::exchange(coming_, {}).serial;
    }
    // Whether a picture ended since the last call.
    bool take_ended() { return std::exchange(ended_, false); }
    void forget() {
        held_ = ended_ = false;
        held_serial_ = 0;
        coming_ = {};
    }

private:
    size_t row_bytes_ = 0;
    uint32_t rows_ = 0;
    bool held_ = false;  // data_ is a whole picture of this shape
    bool ended_ = false;
    std::vector<uint8_t> data_;
    base::PictureChange coming_;
    uint64_t held_serial_ = 0;              // the held picture's, when its maker keeps count
    std::optional<base::RowSpan> changed_;  // of the picture begun, when known
};

class StillBlocks {
public:
    // A map of the 16 x 16 blocks of a `width` x `height` picture, one byte each in raster order,
    // all 0, for the conversion of the next picture to set where it changes the one before. Empty
    // for a few pictures after one that changed nearly everywhere (a camera's, a game's), which
    // are converted as they come: there, watching costs more than the few still blocks save.
    std::span<uint8_t> start(uint32_t width, uint32_t height);
    // The source rows of the picture in the planes, for the watched conversion of the one started;
    // none when it is not watched.
    SourceRows* source() { return started_ ? &source_ : nullptr; }
    // One byte a block: 1 where it has been the same for the last two pictures. A block is only
    // named still once a picture after its change has coded it too, so that the picture that
    // changed it may be refined once before the encoder leaves it be. Nothing is still when the
    // picture before was forgotten, or when this one was not watched.
    std::span<uint8_t> finish();
    // What the planes hold is not the picture the encoder was last given.
    void forget();

private:
    static constexpr unsigned kRest = 7;
    uint32_t cols_ = 0, rows_ = 0;
    bool comparable_ = false;  // the planes hold the last finished picture
    bool started_ = false;
    unsigned resting_ = 0;  // pictures still to convert unwatched
    std::vector<uint8_t> changed_;
    std::vector<uint8_t> age_;  // pictures in a row a block stayed the same, up to 2
    std::vector<uint8_t> still_;
    SourceRows source_;
};

}  // namespace mirun::encode
