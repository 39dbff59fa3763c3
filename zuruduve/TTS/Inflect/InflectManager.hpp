#pragma once
// The Inflect synthesiser for applications that link the library: English
// text or IPA to mono 24 kHz samples. initialize() fetches and loads the
// variant's models and the shared English front end (G2P model and lexicon);
// a front-end failure leaves IPA synthesis and lexicon-less text synthesis.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLComputeUnits.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Inflect/InflectConstants.hpp"
#include "zuruduve/TTS/Inflect/InflectVariant.hpp"

namespace zuruduve {

class InflectModelStore;
class InflectSynthesizer;
class StyleTTS2Phonemizer;

class InflectManager {
public:
    static constexpr int sampleRate = InflectConstants::sampleRate;

    // Loads nothing. No directory selects the synthesis cache root + "Models".
    explicit InflectManager(InflectVariant variant = InflectVariant::micro,
                            std::optional<std::filesystem::path> directory = std::nullopt,
                            ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all,
                            float noiseScale = InflectConstants::defaultNoiseScale,
                            float speed = InflectConstants::defaultSpeed);
    ~InflectManager();

    // A manager with the default noise scale and speed, initialised.
    static std::unique_ptr<InflectManager> downloadAndCreate(
        InflectVariant variant = InflectVariant::micro, std::optional<std::filesystem::path> directory = std::nullopt,
        ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all);

    bool isAvailable() const;
    // Idempotent; model failures throw the store's InflectError.
    void initialize();
    std::vector<float> synthesizeText(std::string_view text, std::uint64_t noiseSeed);
    // Chunks of at most 240 characters, each with the seed noiseSeed + i
    // (wrapping), separated by pauses chosen by the previous chunk's end.
    std::vector<float> synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed);
    // Drops the models and the front end; initialize() may run again.
    void cleanup();

    InflectVariant variant() const noexcept { return variant_; }
    float noiseScale() const noexcept { return noiseScale_; }
    float speed() const noexcept { return speed_; }

    // Silence after a chunk, by its last character once spaces and tabs are
    // trimmed: "?" 6720, "!" 5760, "." 5280, ";" 3840, ":" 3120, "," 2160,
    // anything else (and an empty chunk) 1920.
    static std::size_t pauseSamples(std::string_view chunk);

private:
    std::shared_ptr<const StyleTTS2Phonemizer> loadFrontEnd() const;

    AppLogger logger_{"InflectManager"};
    const InflectVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const ml::MLComputeUnits computeUnits_;
    const float noiseScale_;
    const float speed_;

    std::mutex initMutex_;      // one initialize() at a time
    mutable std::mutex mutex_;  // guards the fields below; never held across I/O or inference
    std::shared_ptr<InflectModelStore> store_;
    std::shared_ptr<const InflectSynthesizer> synthesizer_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
};

}  // namespace zuruduve
