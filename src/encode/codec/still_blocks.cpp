#include "encode/codec/still_blocks.hpp"

#include <algorithm>

namespace mirun::encode {

std::span<uint8_t> StillBlocks::start(uint32_t width, uint32_t height) {
    const uint32_t cols = (width + 15) / 16, rows = (height + 15) / 16;
    if (cols != cols_ || rows != rows_) {
        comparable_ = false;
        resting_ = 0;
    }
    cols_ = cols;
    rows_ = rows;
    changed_.assign(size_t{cols} * rows, 0);
    if (resting_ > 0) {
        --resting_;
        return {};
    }
    started_ = true;
    return changed_;
}

std::span<uint8_t> StillBlocks::finish() {
    const bool known = started_ && comparable_;
    age_.resize(changed_.size());
    still_.resize(changed_.size());
    size_t changed = 0;
    for (size_t i = 0; i < changed_.size(); ++i) {
        changed += changed_[i];
        age_[i] = known && !changed_[i] ? std::min<uint8_t>(age_[i] + 1, 2) : 0;
        still_[i] = age_[i] >= 2;
    }
    if (known && changed * 4 > changed_.size() * 3) resting_ = kRest;
    // Watched or not, the conversion has left this picture in the planes.
    comparable_ = true;
    started_ = false;
    return still_;
}

void StillBlocks::forget() {
    comparable_ = false;
    started_ = false;
}

}  // namespace mirun::encode
