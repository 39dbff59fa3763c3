/*
 * Keeps one shared model bundle and runs each synthesis on it. A synthesis loads the bundle if
 * needed, copies the shared pointer under the lock, and then works on that copy with a synthesizer
 * made for the call. The same dimensions go to the bundle's checks and to the synthesizer, so the
 * two agree on model sizes.
 */
#include "zuruduve/TTS/Chatterbox/ChatterboxManager.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxModels.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

namespace zuruduve {

const AppLogger& ChatterboxManager::logger() {
    static const AppLogger l("ChatterboxManager");
    return l;
}

ChatterboxManager::ChatterboxManager(const ChatterboxConstants::Dims& dims) : dims_(dims) {}

bool ChatterboxManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_ != nullptr;
}

void ChatterboxManager::initialize(DownloadProgressHandler progressHandler) {
    if (isLoaded()) return;
    // If the load throws, models_ is left as it was and a later call tries again.
    auto models = ChatterboxModels::load(std::nullopt, std::move(progressHandler), dims_);
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    logger().info("Chatterbox Multilingual models ready");
}

ChatterboxManager::Audio ChatterboxManager::synthesize(const std::string& text, const std::string& language,
                                                       float cfgWeight, float temperature, float repetitionPenalty,
                                                       float minP, float topP, std::uint64_t seed) {
    if (!isLoaded()) initialize();
    std::shared_ptr<const ChatterboxModels> models;
    {
        std::lock_guard lock(mutex_);
        // The copy keeps this bundle alive for the whole call, even if an overlapping initialize
        // replaces models_.
        models = models_;
    }
    const ChatterboxSynthesizer synthesizer(models, dims_);
    auto r = synthesizer.synthesize(text, language, cfgWeight, temperature, repetitionPenalty, minP, topP, seed);
    // Samples divided by the rate: 48000 samples are logged as 2.00s.
    const double seconds = static_cast<double>(r.samples.size()) / ChatterboxConstants::sampleRate;
    logger().info(fmt::format("Synthesized {:.2f}s ({} tokens): prefill {}ms, decode {:.1f}ms/token, flow {}ms, "
                              "vocoder {}ms",
                              seconds, r.tokenCount, static_cast<long long>(r.prefillSeconds * 1000),
                              r.decodeSeconds * 1000 / std::max(r.decodeSteps, 1),
                              static_cast<long long>(r.flowSeconds * 1000),
                              static_cast<long long>(r.vocoderSeconds * 1000)));
    return Audio{std::move(r.samples), ChatterboxConstants::sampleRate};
}

}  // namespace zuruduve
