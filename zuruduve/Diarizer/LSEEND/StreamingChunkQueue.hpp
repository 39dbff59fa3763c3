#pragma once
// A float queue read in overlapping windows: each window is one chunk plus
// the left and right context around it, and the read position advances by
// one chunk. A fresh queue starts with the left context as zeros. Read
// floats are dropped only when the storage would otherwise have to grow.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zuruduve {

class StreamingChunkQueue {
public:
    // Lengths in frames of `stride` floats each.
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    void append(std::span<const float> values);
    void append(float value, std::int64_t count);
    // The next window of paddedChunkFloats() floats; valid until the next append or reset.
    std::optional<std::span<const float>> popNextChunk();
    // Every whole chunk available, with the trailing context, as one view.
    std::optional<std::span<const float>> popAllChunks();
    void reset();

    std::int64_t stride() const noexcept { return stride_; }
    std::int64_t contextFloats() const noexcept { return contextFloats_; }
    std::int64_t chunkFloats() const noexcept { return chunkFloats_; }
    std::int64_t paddedChunkFloats() const noexcept { return paddedChunkFloats_; }
    std::int64_t leftContextFloats() const noexcept { return leftContextFloats_; }
    std::int64_t head() const noexcept { return head_; }
    const std::vector<float>& buffer() const noexcept { return buffer_; }

    std::int64_t unreadFloats() const noexcept { return static_cast<std::int64_t>(buffer_.size()) - head_; }
    std::int64_t readyChunks() const noexcept;
    bool hasChunk() const noexcept { return unreadFloats() >= paddedChunkFloats_; }
    bool isEmpty() const noexcept { return buffer_.empty(); }

private:
    void makeRoom(std::size_t extra);

    std::int64_t stride_;
    std::int64_t contextFloats_;
    std::int64_t chunkFloats_;
    std::int64_t paddedChunkFloats_;
    std::int64_t leftContextFloats_;
    std::int64_t head_ = 0;
    std::vector<float> buffer_;
};

}  // namespace zuruduve
