#pragma once
#include <array>

namespace zuruduve::InflectConstants {

// Frame buckets of the Inflect synthesizer models, smallest first.
inline constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};

}  // namespace zuruduve::InflectConstants
