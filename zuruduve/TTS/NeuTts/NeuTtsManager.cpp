/*
 * Loads the model bundle on demand and runs each synthesis on its own hold of it. synthesize calls
 * initialize when no bundle is stored, copies the bundle pointer under the lock, and passes it
 * with the dimensions to a synthesizer made for that one call. The samples are then moved into the
 * result after the timings are logged.
 */
#include "zuruduve/TTS/NeuTts/NeuTtsManager.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsModels.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsSynthesizer.hpp"

namespace zuruduve {

const AppLogger& NeuTtsManager::logger() {
    static const AppLogger l("NeuTtsManager");
    return l;
}

NeuTtsManager::NeuTtsManager(const std::optional<ChatterboxConstants::Dims>& dims)
    : dims_(dims ? *dims : NeuTtsConstants::dims()) {}

bool NeuTtsManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_ != nullptr;
}

void NeuTtsManager::initialize(DownloadProgressHandler progressHandler) {
    // isLoaded takes mutex_ itself, and std::mutex is not recursive, so it must be called before
    // the lock below, not inside it.
    if (isLoaded()) return;
    auto models = NeuTtsModels::load(std::nullopt, std::move(progressHandler));
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    logger().info("NeuTTS-2E models ready");
}

NeuTtsManager::Audio NeuTtsManager::synthesize(const std::string& text, const std::string& speaker,
                                               const std::string& emotion, float temperature, int topK,
                                               std::uint64_t seed) {
    if (!isLoaded()) initialize();
    std::shared_ptr<const NeuTtsModels> models;
    {
        std::lock_guard lock(mutex_);
        // The copied shared_ptr keeps this bundle alive for the whole run, even if an overlapping
        // initialize replaces models_ meanwhile.
        models = models_;
    }
    auto r = NeuTtsSynthesizer(models, dims_).synthesize(text, speaker, emotion, temperature, topK, seed);
    const double seconds = static_cast<double>(r.samples.size()) / NeuTtsConstants::sampleRate;
    // The max with 1 avoids dividing by zero when no token was generated; 1.2 s of decoding over
    // 60 tokens logs 20.0ms/token.
    logger().info(fmt::format("Synthesized {:.2f}s ({} codes): prefill {}ms, decode {:.1f}ms/token, codec {}ms",
                              seconds, r.codeCount, static_cast<long long>(r.prefillSeconds * 1000),
                              r.decodeSeconds * 1000 / std::max(r.generatedTokenCount, 1),
                              static_cast<long long>(r.codecSeconds * 1000)));
    return Audio{std::move(r.samples), NeuTtsConstants::sampleRate};
}

}  // namespace zuruduve
