/*
 * Answers the size queries from one constant table, indexed by the enum value, and derives the two
 * durations from its columns.
 */
#include "zuruduve/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"

#include <cmath>

namespace zuruduve {

namespace {

struct Row {
    int chunkSamples, shiftSamples, melFrames, validOutputLen, preCacheSize;
    const char* subdirectory;
    Repo::Case repo;
};

// The rows must stay in the order of StreamingChunkSize::Case, because row() uses the enum value
// as an index without a bounds check; a new case needs its row at the same position.
constexpr Row kRows[] = {
    {2560, 1280, 17, 2, 16, "160ms", Repo::parakeetEou160},
    {10080, 5120, 64, 4, 9, "320ms", Repo::parakeetEou320},
    {20480, 20480, 129, 16, 16, "1280ms", Repo::parakeetEou1280},
};

const Row& row(StreamingChunkSize::Case c) { return kRows[static_cast<int>(c)]; }

}  // namespace

int StreamingChunkSize::chunkSamples() const noexcept { return row(value_).chunkSamples; }
int StreamingChunkSize::shiftSamples() const noexcept { return row(value_).shiftSamples; }
int StreamingChunkSize::melFrames() const noexcept { return row(value_).melFrames; }
int StreamingChunkSize::validOutputLen() const noexcept { return row(value_).validOutputLen; }
int StreamingChunkSize::durationMs() const noexcept { return chunkSamples() / 16; }
int StreamingChunkSize::preCacheSize() const noexcept { return row(value_).preCacheSize; }
std::string StreamingChunkSize::modelSubdirectory() const { return row(value_).subdirectory; }
Repo StreamingChunkSize::repo() const noexcept { return row(value_).repo; }

// Stream time per decoded encoder frame, taken from the shift and not the chunk length, so overlap
// is not counted twice: 5120 × 1000 / (4 × 16000) = 80.
int StreamingChunkSize::frameDurationMs() const noexcept {
    const float ms = static_cast<float>(shiftSamples()) * 1000.0f / (static_cast<float>(validOutputLen()) * 16000.0f);
    return static_cast<int>(std::round(ms));
}

}  // namespace zuruduve
