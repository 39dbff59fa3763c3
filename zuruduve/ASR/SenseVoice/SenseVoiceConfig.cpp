/*
 * Picks the encoder input length; buckets ascend, so 300 frames give 512.
 */
#include "zuruduve/ASR/SenseVoice/SenseVoiceConfig.hpp"

namespace zuruduve {

int SenseVoiceConfig::pickBucket(std::int64_t frames) {
    for (int bucket : buckets)
        if (bucket >= frames) return bucket;
    return maxFrames;
}

}  // namespace zuruduve
