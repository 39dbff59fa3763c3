#pragma once
// One block of microphone audio in the input's own format.
#include <vector>

namespace lumenhall {

struct AudioBuffer {
    double sampleRate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved, frames × channels

    std::size_t frameCount() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

}  // namespace lumenhall
