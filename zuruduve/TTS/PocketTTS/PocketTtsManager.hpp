/*
 * Offers three ways to speak text: finished audio bytes, a stream of frames, or a session. Each
 * accepts a voice by name or as ready voice data, and data from cloning or from a saved file fits
 * the second form directly. The usual order is construct, initialize(), then synthesise; after
 * cleanup(), initialize() is needed again. The store, language and logger are fixed at
 * construction, while the default voice and the ready flag can change and share one mutex.
 */
#pragma once
// The public entry of PocketTTS synthesis: one model store for one language
// pack, precision, placement and set of compute units. initialize()
// downloads and loads the pack once; synthesis and sessions refuse to run
// before that; cloning needs no initialize().
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace zuruduve {

// Cannot be copied or moved, since it holds a mutex; share it by reference or pointer.
class PocketTtsManager {
public:
    explicit PocketTtsManager(std::string defaultVoice = PocketTtsConstants::defaultVoice,
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                              PocketTtsComputeUnits computeUnits = {});

    PocketTtsLanguage language() const noexcept { return language_; }
    // Reports the flag alone: true after a successful initialize(), false again after cleanup(),
    // whatever the store still holds.
    bool isAvailable() const;
    // Can be called again; each call asks the store to load what it needs. A failure is thrown to
    // the caller and leaves the flag as it was.
    void initialize();

    // Leaving voice as nullopt uses the default voice at the time of the call. Throws
    // modelNotFound before initialize().
    std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // Takes the voice from voiceData, so the default voice plays no part.
    std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // Same work as synthesize() by name, but returns the whole result and not just its audio.
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(
        const std::string& text, const std::optional<std::string>& voice = std::nullopt,
        float temperature = PocketTtsConstants::temperature, bool deEss = true,
        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // Has no deEss switch, unlike the calls that return finished audio.
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(
        const std::string& text, const std::optional<std::string>& voice = std::nullopt,
        float temperature = PocketTtsConstants::temperature,
        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(
        const std::string& text, const PocketTtsVoiceData& voiceData,
        float temperature = PocketTtsConstants::temperature,
        int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // The only calls here that accept a seed are the two makeSession() overloads; the one-shot and
    // streaming calls leave the choice out.
    std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    // Synthesises first, then replaces the file atomically: a failure keeps the old file.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                          const std::optional<std::string>& voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature, bool deEss = true,
                          int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    void setDefaultVoice(std::string voice);
    // Marks the manager uninitialised; the store keeps its models.
    void cleanup();

    // Asks the store about the encoder and does not depend on initialize().
    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioURL);
    // Samples must already be mono at 24 kHz; unlike the overload for a file, this one has no file
    // to convert.
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url) const;
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioURL, const std::filesystem::path& url);
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& url) const;

    // The detail text carried by the modelNotFound error, so what() reads "Model PocketTTS model
    // not initialized not found".
    static constexpr const char* notInitialized = "PocketTTS model not initialized";

private:
    std::shared_ptr<PocketTtsSession> buildSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed);
    // The guard; returns the voice name to use.
    std::string guardAndChooseVoice(const std::optional<std::string>& voice) const;
    // Throws modelNotFound when the flag is false; for calls that bring their own voice data and
    // need no name.
    void guard() const;

    const AppLogger logger_{"PocketTtsManager"};
    // Const pointer to a mutable store: the manager keeps the same store for life, so it is read
    // without the mutex.
    const std::shared_ptr<PocketTtsModelStore> modelStore_;
    const PocketTtsLanguage language_;
    // Guards defaultVoice_ and isInitialized_; mutable so that const checks can lock it. It is not
    // recursive, so code holding it must not call guard() or isAvailable().
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

}  // namespace zuruduve
