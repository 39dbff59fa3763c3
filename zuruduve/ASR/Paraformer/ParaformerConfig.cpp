/*
 * Picks the encoder's input length: the first of the ascending buckets that fits.
 */
#include "zuruduve/ASR/Paraformer/ParaformerConfig.hpp"

namespace zuruduve {

int ParaformerConfig::pickEncoderBucket(std::int64_t frames) {
    for (int bucket : encoderBuckets)
        if (bucket >= frames) return bucket;
    return encoderBuckets.back();
}

}  // namespace zuruduve
