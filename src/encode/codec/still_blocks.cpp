/*
 * Tracks which macroblocks stay the same from picture to picture, and which source rows need no
 * new conversion. For each picture start() hands out a zeroed map, the conversion marks it while
 * passing its rows through SourceRows, and finish() turns the marks into ages and still flags.
 * Rows are kept for the next picture only if end() was reached.
 */
#include "encode/codec/still_blocks.hpp"

#include <algorithm>
#include <cstring>

namespace mirun::encode {

bool SourceRows::begin(size_t row_bytes, uint32_t rows) {
    ended_ = false;
    if (row_bytes != row_bytes_ || rows != rows_) {
        held_ = false;
        row_bytes_ = row_bytes;
        rows_ = rows;
        data_.clear();
    }
    // Sized on the first watched picture only: most encoders never watch.
    data_.resize(row_bytes * rows);
    changed_.reset();
    // Set only while rows are held, so repeated() never skips rows on a change count with nothing
    // to refer to.
    if (held_) changed_ = coming_.since(held_serial_);
    return held_;
}

bool SourceRows::repeated(const uint8_t* src, size_t stride, uint32_t y, uint32_t n) {
    if (changed_ && !changed_->meets(y, y + n)) return true;
    uint8_t* held = data_.data() + row_bytes_ * y;
    bool same = held_;
    for (uint32_t k = 0; same && k < n; ++k)
        same = std::memcmp(held + row_bytes_ * k, src + stride * k, row_bytes_) == 0;
    if (same) return true;
    for (uint32_t k = 0; k < n; ++k) std::memcpy(held + row_bytes_ * k, src + stride * k, row_bytes_);
    return false;
}

std::span<uint8_t> StillBlocks::start(uint32_t width, uint32_t height) {
    const uint32_t cols = (width + 15) / 16, rows = (height + 15) / 16;
    if (cols != cols_ || rows != rows_) {
        comparable_ = false;
        resting_ = 0;
    }
    cols_ = cols;
    rows_ = rows;
    changed_.assign(size_t{cols} * rows, 0);
    // Rows held are worth nothing once the planes hold another picture than theirs.
    if (!comparable_) source_.forget();
    if (resting_ > 0) {
        --resting_;
        source_.forget();
        return {};
    }
    started_ = true;
    return changed_;
}

std::span<uint8_t> StillBlocks::finish() {
    const bool known = started_ && comparable_;
    if (!source_.take_ended()) source_.forget();
    age_.resize(changed_.size());
    still_.resize(changed_.size());
    size_t changed = 0;
    for (size_t i = 0; i < changed_.size(); ++i) {
        changed += changed_[i];
        // A block that changes and then stays the same twice gets ages 0, 1, 2, and is still at
        // the 2.
        age_[i] = known && !changed_[i] ? std::min<uint8_t>(age_[i] + 1, 2) : 0;
        still_[i] = age_[i] >= 2;
    }
    // With four blocks, three changed gives 12 > 12, so watching goes on; four gives 16 > 12 and
    // the next seven pictures go unwatched.
    if (known && changed * 4 > changed_.size() * 3) resting_ = kRest;
    // Watched or not, the conversion has left this picture in the planes.
    comparable_ = true;
    started_ = false;
    return still_;
}

void StillBlocks::forget() {
    source_.forget();
    comparable_ = false;
    started_ = false;
}

}  // namespace mirun::encode
