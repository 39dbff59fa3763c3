#pragma once
// The zero caches of the cache-aware streaming encoders: the attention
// ("channel") cache and the convolution ("time") cache as 32-bit floats and
// the count of valid cached frames ("len") as 32-bit integers. Made at load
// and at reset only; per chunk the encoder's updated outputs replace them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureProvider.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

class EncoderCacheManager {
public:
    struct CacheConfig {
        std::vector<std::int64_t> channelShape;
        std::vector<std::int64_t> timeShape;
        std::vector<std::int64_t> lenShape;
    };
    struct Caches {
        ml::MLMultiArray channel;
        ml::MLMultiArray time;
        ml::MLMultiArray len;
    };
    struct ExtractedCaches {
        std::optional<ml::MLMultiArray> channel;
        std::optional<ml::MLMultiArray> time;
        std::optional<ml::MLMultiArray> len;
    };

    EncoderCacheManager() = delete;

    // A new array of `shape` with every element 0. The platform's refusal
    // (a negative dimension, an unreasonable size) is thrown unchanged.
    static ml::MLMultiArray createZeroArray(const std::vector<std::int64_t>& shape, ml::MLMultiArrayDataType dataType);
    // Channel and time caches Float32, the length Int32; all zero, or a throw
    // and nothing.
    static Caches createInitialCaches(const CacheConfig& config);
    // The multi-array value of each named output; none where missing or not an array.
    static ExtractedCaches extractCachesFromOutput(const ml::MLFeatureProvider& output, const std::string& channelKey,
                                                   const std::string& timeKey, const std::string& lenKey);
};

}  // namespace zuruduve
