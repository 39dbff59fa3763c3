#pragma once
// The memory the Nemotron 3 diarizer carries between chunks: the speaker
// cache and the FIFO of earlier encoder frames with their probabilities.
// Arrays are frame-major and zero after their valid frames.
#include <cstdint>
#include <vector>

#include "zuruduve/Diarizer/Nemotron3/Nemotron3Config.hpp"

namespace zuruduve {

struct Nemotron3StreamingState {
    std::vector<float> spkcache;       // spkcacheLen x preEncoderDims
    std::int64_t spkcacheLength = 0;
    std::vector<float> spkcachePreds;  // spkcacheLen x numSpeakers
    bool spkcacheCompressed = false;
    std::vector<float> fifo;           // fifoLen x preEncoderDims
    std::int64_t fifoLength = 0;
    std::vector<float> fifoPreds;      // fifoLen x numSpeakers

    // An empty state sized for `config`; sizes that overflow throw invalidState.
    explicit Nemotron3StreamingState(const Nemotron3Config& config);

    bool operator==(const Nemotron3StreamingState&) const = default;
};

}  // namespace zuruduve
