/*
 * Allocates the diarizer's carried state in one go: the constructor gives both the cache and the
 * queue a zero-filled feature array and a matching per-speaker probability array, so frame i has
 * the same row index in both.
 */
#include "zuruduve/Diarizer/Nemotron3/Nemotron3StreamingState.hpp"

#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"

namespace zuruduve {
namespace {

std::vector<float> zeros(std::int64_t frames, std::int64_t columns, const char* what) {
    // Tested before the multiplication and the cast to std::size_t, where a negative count would
    // become a huge one.
    if (frames < 0) throw Nemotron3Error::invalidState(std::string(what) + " is negative");
    return std::vector<float>(static_cast<std::size_t>(Nemotron3Config::checkedMultiply(frames, columns, what)), 0.0f);
}

}  // namespace

Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config)
    : spkcache(zeros(config.spkcacheLen, config.preEncoderDims, "spkcacheLen")),
      spkcachePreds(zeros(config.spkcacheLen, config.numSpeakers, "spkcacheLen")),
      fifo(zeros(config.fifoLen, config.preEncoderDims, "fifoLen")),
      fifoPreds(zeros(config.fifoLen, config.numSpeakers, "fifoLen")) {}

}  // namespace zuruduve
