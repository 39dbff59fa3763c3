/*
 * Keeps one loaded bundle behind a shared pointer and runs each synthesis on its own copy of that
 * pointer. A synthesis loads the bundle first if none is stored, builds a short-lived synthesizer
 * over it, logs the stage timings and hands out the samples. The dimensions fixed in the
 * constructor go to both the loader and the synthesizer, so both check the tables against the same
 * sizes.
 */
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoManager.hpp"

#include <fmt/format.h>

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"

namespace zuruduve {

const AppLogger& ChatterboxNanoManager::logger() {
    static const AppLogger l("ChatterboxNanoManager");
    return l;
}

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity,
                                             const std::optional<ChatterboxConstants::Dims>& dims)
    : outputCapacity_(outputCapacity), dims_(dims ? *dims : ChatterboxNanoConstants::dims(outputCapacity)) {}

bool ChatterboxNanoManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_ != nullptr;
}

// Does nothing once a bundle is stored. If the load throws, models_ stays as it was, so a later
// call can try again.
void ChatterboxNanoManager::initialize(DownloadProgressHandler progressHandler) {
    if (isLoaded()) return;
    auto models = ChatterboxNanoModels::load(std::nullopt, outputCapacity_, std::move(progressHandler), dims_);
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    logger().info("Chatterbox Nano models ready (" + outputCapacity_.rawValue() + " capacity)");
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(const std::string& text, float temperature, int topK,
                                                               float topP, float repetitionPenalty,
                                                               std::uint64_t seed) {
    if (!isLoaded()) initialize();
    // This copy shares ownership, so the bundle outlives the call even if an overlapping
    // initialize replaces models_ meanwhile.
    std::shared_ptr<const ChatterboxNanoModels> models;
    {
        std::lock_guard lock(mutex_);
        models = models_;
    }
    const ChatterboxNanoSynthesizer synthesizer(models, dims_);
    auto r = synthesizer.synthesize(text, temperature, topK, topP, repetitionPenalty, seed);
    const double seconds = static_cast<double>(r.samples.size()) / ChatterboxNanoConstants::sampleRate;
    // The divisor is at least 1, which avoids a division by zero when no step was taken; 1.5 s
    // over 100 steps logs as 15.0 ms per token.
    const double perToken = r.decodeSeconds * 1000 / (r.decodeSteps < 2 ? 1 : r.decodeSteps);
    logger().info(fmt::format("Synthesized {:.2f}s ({} tokens): prefill {}ms, decode {:.1f}ms/token, flow {}ms, "
                              "vocoder {}ms",
                              seconds, r.tokenCount, static_cast<long long>(r.prefillSeconds * 1000), perToken,
                              static_cast<long long>(r.flowSeconds * 1000),
                              static_cast<long long>(r.vocoderSeconds * 1000)));
    return Audio{std::move(r.samples), ChatterboxNanoConstants::sampleRate};
}

}  // namespace zuruduve
