#pragma once
// The Supertonic3 synthesiser for applications: downloads and loads the
// models once, then speaks text in one of 32 languages in a preset voice
// style, chunk by chunk with short silences between chunks.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLComputeUnits.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Synthesizer.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

namespace zuruduve {

class Supertonic3ModelStore;

class Supertonic3Manager {
public:
    using Result = Supertonic3Synthesizer::Result;

    explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                                ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all,
                                Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());

    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());

    void initialize();
    Result synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                      int totalSteps = Supertonic3Constants::defaultTotalSteps,
                      float speed = Supertonic3Constants::defaultSpeed,
                      float silenceDuration = Supertonic3Constants::defaultSilenceDuration);
    void cleanup();
    bool isAvailable() const;

    // The chunks a text is spoken in: cut for the language, and any chunk
    // whose tagged form exceeds the models' 128 positions cut again until
    // each fits. Throws unsupportedLanguage, or textTooLong for a single
    // word that cannot fit.
    static std::vector<std::string> chunksFor(const std::string& text, const std::string& language);

    // "unicode_indexer.json" is one entry per scalar; far larger files are refused.
    static constexpr std::uintmax_t maxIndexerBytes = 16ull << 20;

private:
    AppLogger logger_{"Supertonic3Manager"};
    const std::optional<std::filesystem::path> directory_;
    const ml::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator vectorEstimatorOption_;

    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

}  // namespace zuruduve
