/*
 * Holds the process-wide blank rescue settings and puts a multilingual stream state back to its
 * start. The settings are read from the environment on first use and kept until
 * forgetProcessSettings drops them. resetDecodeStates renews the encoder caches and the decoder
 * state, and resetRescueState clears the rescue bookkeeping. Neither calls the other, so a full
 * restart needs both.
 */
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkEngine.hpp"

#include <mutex>

#include "platform/system/PlatformVersion.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualSettings.hpp"

namespace zuruduve {

namespace {

struct RescueSettings {
    bool enabled = true;
    float threshold = 0.0025f;
};

std::mutex settingsMutex;
std::optional<RescueSettings> settings;

RescueSettings readSettings() {
    RescueSettings s;
    // The switch is named "disable", yet only "0", "false" and "no" leave the rescue on.
    s.enabled = NemotronMultilingualSettings::environmentSaysNo("ZURUDUVE_DISABLE_BLANK_RESCUE").value_or(true);
    if (const auto t = NemotronMultilingualSettings::environmentNumber("ZURUDUVE_RESCUE_RMS_THRESHOLD"))
        s.threshold = static_cast<float>(*t);
    return s;
}

const RescueSettings& rescueSettings() {
    std::lock_guard lock(settingsMutex);
    if (!settings) settings = readSettings();
    return *settings;
}

}  // namespace

bool NemotronMultilingualChunkEngine::blankRescueEnabled() { return rescueSettings().enabled; }

float NemotronMultilingualChunkEngine::rescueRmsThreshold() { return rescueSettings().threshold; }

void NemotronMultilingualChunkEngine::forgetProcessSettings() {
    std::lock_guard lock(settingsMutex);
    settings.reset();
}

bool NemotronMultilingualChunkEngine::modelStateOffered() {
    const auto os = platform::system::PlatformVersion::current();
    // Only macOS has a version test: 14.6 gives false and 15.0 true, while any other system name
    // gives true.
    return os.name != "macOS" || os.isAtLeast(15, 0, 0);
}

void NemotronMultilingualChunkEngine::resetRescueState(NemotronMultilingualStreamState& state) noexcept {
    state.rescueFrameCursor = 0;
    state.rescueSpanOpen = false;
    state.rescueSpanStartFrame = 0;
    state.rescueSpanLastSpeechFrame = 0;
    state.rescueSpanSpeechWindows = 0;
    state.rescueSpanPreRollFrames = 0;
    state.rescueSilentWindowRun = 0;
    state.rescueSpanAudio.clear();
    state.rescueSpanOverflowed = false;
    state.rescuePreRollTail.clear();
    state.inBlankRescue = false;
    state.detectedBlankSpanCount = 0;
    state.blankRescueCount = 0;
}

void NemotronMultilingualChunkEngine::resetDecodeStates(NemotronMultilingualStreamState& state) {
    const NemotronMultilingualStreamingConfig& config = state.config;
    // The caches are built before state is touched, so a failed allocation here leaves the old
    // stream state whole.
    EncoderCacheManager::Caches caches =
        EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    state.cacheChannel = std::move(caches.channel);
    state.cacheTime = std::move(caches.time);
    state.cacheLen = std::move(caches.len);
    // The encoder is tested for null before its description is read, and a model that declares no
    // states has none made.
    if (state.encoder && modelStateOffered() && !state.encoder->modelDescription().states.empty())
        state.encoderState = state.encoder->makeState();
    state.cacheLen->setValue(0, 1.0);
    // The cached mel and the prefetched outputs belong to the stream before the reset and would
    // not match the new caches.
    state.melCache.reset();
    state.prefetchedMel.reset();
    state.prefetchedEncoded.reset();
    state.prefetchedEncoderProj.reset();
    state.prefetchedCacheChannel.reset();
    state.prefetchedCacheTime.reset();
    state.prefetchedCacheLen.reset();
    // With 2 layers and a hidden size of 640, each of the two decoder arrays is [2, 1, 640], or
    // 1280 floats.
    const std::vector<std::int64_t> shape{config.decoderLayers, 1, config.decoderHidden};
    state.hState = EncoderCacheManager::createZeroArray(shape, ml::MLMultiArrayDataType::Float32);
    state.cState = EncoderCacheManager::createZeroArray(shape, ml::MLMultiArrayDataType::Float32);
    // Decoding starts as if the last token had been the blank. The cast keeps the value for a
    // config whose blank_idx passed checkId.
    state.lastToken = static_cast<std::int32_t>(config.blankIdx);
}

}  // namespace zuruduve
