#pragma once
// One block of microphone audio in the input's own format, and the rates
// such audio may have.
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace lumenhall {

// A header may claim any rate; real audio lies between these. Anything
// else (0 and NaN among it) would pace, size or resample by nonsense.
inline constexpr double minimumSampleRate = 1000;
inline constexpr double maximumSampleRate = 768000;

inline bool isPlausibleSampleRate(double rate) { return rate >= minimumSampleRate && rate <= maximumSampleRate; }

// The reason a rate is refused, in the program's words.
inline std::string implausibleSampleRateMessage(const std::string& whose, double rate) {
    std::ostringstream out;
    out << std::setprecision(15) << whose << " sample rate of " << rate << " Hz is outside " << minimumSampleRate << " to "
        << maximumSampleRate << " Hz.";
    return out.str();
}

struct AudioBuffer {
    double sampleRate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved, frames × channels

    std::size_t frameCount() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

}  // namespace lumenhall
