#pragma once
// The LuxTTS engine: clones a voice from a short clip and its transcript
// (as English text, phonemes or token ids) and speaks in it at 48 kHz, in one pass or in
// balanced continuation spans joined by crossfades, drawing a span again
// when it shows pauses its text does not justify.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLComputeUnits.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsConstants.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsG2p.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSynthesisResult.hpp"

namespace zuruduve {

class LuxTtsModelStore;
class LuxTtsSynthesizer;

class LuxTtsManager {
public:
    // One flow-matching pass; the synthesizer by default, scripted in tests.
    using PassProducer = std::function<LuxTtsSynthesisResult(
        const std::vector<std::int32_t>& promptTokenIds, const std::vector<std::int32_t>& textTokenIds,
        const std::vector<float>& promptAudio24k, float speed, std::uint64_t seed)>;

    explicit LuxTtsManager(std::optional<std::filesystem::path> directory = std::nullopt,
                           std::optional<std::string> variant = std::nullopt,
                           std::optional<ml::MLComputeUnits> computeUnitsOverride = std::nullopt);
    ~LuxTtsManager();

    static std::unique_ptr<LuxTtsManager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        std::optional<std::string> variant = std::nullopt,
        std::optional<ml::MLComputeUnits> computeUnitsOverride = std::nullopt);

    void initialize(const DownloadProgressHandler& progressHandler = nullptr);
    bool isAvailable() const;

    // The English front end, loaded from the bundled data on first use and kept;
    // needs no models, so it works before initialize.
    LuxTtsG2p englishG2p();

    // English text and the clip's transcript, phonemised by englishG2p().
    LuxTtsSynthesisResult synthesize(const std::string& text, const std::filesystem::path& promptAudio,
                                     const std::string& promptText, float speed = LuxTtsConstants::defaultSpeed,
                                     std::uint64_t seed = LuxTtsConstants::defaultSeed,
                                     int maxRedraws = LuxTtsConstants::spuriousPauseRetries);
    LuxTtsSynthesisResult synthesizePhonemes(const std::string& phonemes, const std::filesystem::path& promptAudio,
                                             const std::string& promptPhonemes,
                                             float speed = LuxTtsConstants::defaultSpeed,
                                             std::uint64_t seed = LuxTtsConstants::defaultSeed,
                                             int maxRedraws = LuxTtsConstants::spuriousPauseRetries,
                                             int extraPauseAllowance = 0);
    LuxTtsSynthesisResult synthesizeTokenIds(const std::vector<std::int32_t>& tokenIds,
                                             const std::filesystem::path& promptAudio,
                                             const std::vector<std::int32_t>& promptTokenIds,
                                             float speed = LuxTtsConstants::defaultSpeed,
                                             std::uint64_t seed = LuxTtsConstants::defaultSeed,
                                             int maxRedraws = LuxTtsConstants::spuriousPauseRetries,
                                             int extraPauseAllowance = 0);
    void cleanup();

    // n evenly spread relative positions (i + 0.5) / n.
    static std::vector<double> evenPausePositions(int count);
    // Replaces the pass producer (tests script passes through it); none restores the synthesizer.
    void setPassProducer(PassProducer producer);

private:
    struct Loaded {
        std::shared_ptr<LuxTtsModelStore> store;
        std::shared_ptr<LuxTtsSynthesizer> synthesizer;
        PassProducer passProducer;
    };
    Loaded loaded() const;
    LuxTtsSynthesisResult synthesizeCore(const std::vector<std::int32_t>& tokenIds,
                                         const std::filesystem::path& promptAudio,
                                         const std::vector<std::int32_t>& promptTokenIds, float speed,
                                         std::uint64_t seed, int maxRedraws,
                                         const std::vector<double>& extraPausePositions);

    AppLogger logger_{"LuxTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<ml::MLComputeUnits> computeUnitsOverride_;

    mutable std::mutex mutex_;  // guards the fields below; never held across I/O, inference or callbacks
    std::shared_ptr<LuxTtsModelStore> store_;
    std::shared_ptr<LuxTtsSynthesizer> synthesizer_;
    PassProducer passProducer_;

    std::mutex g2pMutex_;  // apart from mutex_: the front end loads without the models
    std::optional<LuxTtsG2p> g2p_;
};

}  // namespace zuruduve
