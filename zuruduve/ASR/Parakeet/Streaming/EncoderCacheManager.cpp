/*
 * Builds the zero-filled arrays a streaming encoder starts from and picks the updated ones out of
 * a prediction. The initial set is made through createZeroArray, which clears each array
 * explicitly, while extraction looks up three outputs by name. The class keeps no state, so the
 * caller holds the results between chunks.
 */
#include "zuruduve/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"

namespace zuruduve {

namespace {

std::optional<ml::MLMultiArray> arrayNamed(const ml::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

}  // namespace

ml::MLMultiArray EncoderCacheManager::createZeroArray(const std::vector<std::int64_t>& shape,
                                                      ml::MLMultiArrayDataType dataType) {
    ml::MLMultiArray array(shape, dataType);
    // New arrays are not assumed to be zeroed.
    resetData(array, 0.0);
    return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    // The arrays are made as locals first, so a throw from a later one releases the earlier ones
    // and no partial set gets out.
    auto channel = createZeroArray(config.channelShape, ml::MLMultiArrayDataType::Float32);
    auto time = createZeroArray(config.timeShape, ml::MLMultiArrayDataType::Float32);
    auto len = createZeroArray(config.lenShape, ml::MLMultiArrayDataType::Int32);
    return {std::move(channel), std::move(time), std::move(len)};
}

EncoderCacheManager::ExtractedCaches EncoderCacheManager::extractCachesFromOutput(const ml::MLFeatureProvider& output,
                                                                                  const std::string& channelKey,
                                                                                  const std::string& timeKey,
                                                                                  const std::string& lenKey) {
    // The three lookups are independent: a missing time output does not empty channel or len.
    return {arrayNamed(output, channelKey), arrayNamed(output, timeKey), arrayNamed(output, lenKey)};
}

}  // namespace zuruduve
