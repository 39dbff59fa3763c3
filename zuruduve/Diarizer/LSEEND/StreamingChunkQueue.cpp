/*
 * Serves overlapping windows out of one vector: appends go to the end, and pops return views into
 * it and move head_ forward by whole chunks. The context floats stay unread after a pop, so they
 * open the next window.
 */
#include "zuruduve/Diarizer/LSEEND/StreamingChunkQueue.hpp"

#include <algorithm>

namespace zuruduve {

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride_(stride),
      contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride),
      paddedChunkFloats_(chunkFloats_ + contextFloats_),
      leftContextFloats_(leftContextLength * stride) {
    buffer_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, 2 * paddedChunkFloats_)));
    buffer_.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, leftContextFloats_)), 0.0f);
}

// With less than the context unread the quotient can be negative, hence the clamp to 0.
std::int64_t StreamingChunkQueue::readyChunks() const noexcept {
    if (chunkFloats_ <= 0) return 0;
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

// Drops the read prefix only when the insert would exceed the capacity, so floats are not shifted
// on every append. head_ indexes from the first element and must go back to 0 with the erase.
void StreamingChunkQueue::makeRoom(std::size_t extra) {
    if (buffer_.capacity() < buffer_.size() + extra && head_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
        head_ = 0;
    }
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(values.size());
    buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::append(float value, std::int64_t count) {
    if (count <= 0) return;
    makeRoom(static_cast<std::size_t>(count));
    buffer_.insert(buffer_.end(), static_cast<std::size_t>(count), value);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (unreadFloats() < paddedChunkFloats_ || chunkFloats_ <= 0) return std::nullopt;
    std::span<const float> view(buffer_.data() + head_, static_cast<std::size_t>(paddedChunkFloats_));
    head_ += chunkFloats_;
    return view;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (unreadFloats() < paddedChunkFloats_ || chunkFloats_ <= 0) return std::nullopt;
    // With 4-float chunks, 2 context floats and 11 unread, n is 2: the view spans 10 floats, head_
    // moves by 8 and 3 floats stay unread.
    const std::int64_t n = (unreadFloats() - contextFloats_) / chunkFloats_;
    std::span<const float> view(buffer_.data() + head_, static_cast<std::size_t>(n * chunkFloats_ + contextFloats_));
    head_ += n * chunkFloats_;
    return view;
}

void StreamingChunkQueue::reset() {
    head_ = 0;
    buffer_.clear();
    buffer_.insert(buffer_.end(), static_cast<std::size_t>(std::max<std::int64_t>(0, leftContextFloats_)), 0.0f);
}

}  // namespace zuruduve
