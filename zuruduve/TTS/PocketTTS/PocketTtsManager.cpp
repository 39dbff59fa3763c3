/*
 * Checks that the manager is initialised, settles which voice to use, and passes the work to the
 * synthesizer with this manager's model store. Calls by voice name take flag and name from
 * guardAndChooseVoice(); calls with voice data use guard(). Both hold the mutex only for that
 * check, so long synthesis does not block the other methods on it. Cloning goes to the store and
 * the voice cloner without looking at the flag.
 */
#include "zuruduve/TTS/PocketTTS/PocketTtsManager.hpp"

#include <string>

#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;

// The store and language_ get the same language, which later accompanies each synthesis request
// made against that store.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits)
    : modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(directory), precision, placement,
                                                        computeUnits)),
      language_(language),
      defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // Runs outside the lock, so isAvailable() can answer during a long load. If it throws, the
    // flag is not set and synthesis stays refused.
    modelStore_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

// The lock ends with this call, so a cleanup() arriving just afterwards does not stop the request
// that has already passed.
void PocketTtsManager::guard() const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound(notInitialized);
}

// Flag and default voice are read under one lock, and the name is returned as a copy, so a later
// setDefaultVoice() cannot change a request under way. A voice given as an empty string still
// counts as given; only nullopt selects the default.
std::string PocketTtsManager::guardAndChooseVoice(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound(notInitialized);
    return voice ? *voice : defaultVoice_;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text,
                                                       const std::optional<std::string>& voice, float temperature,
                                                       bool deEss, int maxTokensPerChunk) {
    // No guard here: synthesizeDetailed() does the check and chooses the voice, and this overload
    // keeps only the audio bytes.
    return synthesizeDetailed(text, voice, temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
    guard();
    // The synthesizer call takes no store argument; the store reaches it through withModelStore,
    // so a direct call would bypass this manager's models.
    return S::withModelStore(modelStore_, [&] {
               return S::synthesize(text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
           })
        .audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                                           const std::optional<std::string>& voice,
                                                                           float temperature, bool deEss,
                                                                           int maxTokensPerChunk) {
    const std::string name = guardAndChooseVoice(voice);
    return S::withModelStore(modelStore_, [&] {
        return S::synthesize(text, name, temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
    });
}

PocketTtsSynthesizer::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                        const std::optional<std::string>& voice,
                                                                        float temperature, int maxTokensPerChunk) {
    // Checked before the stream is created, so an uninitialised manager throws from this call and
    // not while frames are being read.
    const std::string name = guardAndChooseVoice(voice);
    return S::withModelStore(modelStore_, [&] {
        return S::synthesizeStreaming(text, name, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

PocketTtsSynthesizer::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                        const PocketTtsVoiceData& voiceData,
                                                                        float temperature, int maxTokensPerChunk) {
    guard();
    return S::withModelStore(modelStore_, [&] {
        return S::synthesizeStreaming(text, voiceData, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature, std::optional<std::uint64_t> seed) {
    const std::string name = guardAndChooseVoice(voice);
    // The name is resolved to voice data here, after the guard, so both makeSession() overloads
    // share buildSession().
    const PocketTtsVoiceData voiceData = modelStore_->voiceData(name);
    return buildSession(voiceData, temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                float temperature, std::optional<std::uint64_t> seed) {
    guard();
    return buildSession(voiceData, temperature, seed);
}

// Makes no check of its own; each caller must pass the guard first.
std::shared_ptr<PocketTtsSession> PocketTtsManager::buildSession(const PocketTtsVoiceData& voiceData,
                                                                 float temperature, std::optional<std::uint64_t> seed) {
    return S::withModelStore(modelStore_, [&] { return S::makeSession(voiceData, temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputURL,
                                        const std::optional<std::string>& voice, float temperature, bool deEss,
                                        int maxTokensPerChunk) {
    // Finishing synthesis before the writer is called means that a failed synthesis never touches
    // the destination.
    const auto audio = synthesize(text, voice, temperature, deEss, maxTokensPerChunk);
    // Written beside the destination and renamed over it, so the old file
    // survives any failure.
    AssetDownloader::defaultDataWriter()(std::string(audio.begin(), audio.end()), outputURL);
    // Reached only when neither step threw; the log gets the file name without its folders.
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

// The name is stored unchecked, so an unknown voice is not reported here. It applies to later
// calls that pass no voice.
void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Clears only the flag, so requests throw modelNotFound until initialize() succeeds again.
// Sessions already handed out are not touched here.
void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// The encoder must be loaded before the store clones, hence the order of the two calls. There is
// no guard, so this works before initialize() and after cleanup().
PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioURL) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioURL);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& url) const {
    PocketTtsVoiceCloner::saveVoice(voice, url);
}

// The voice is returned only after it has been saved: if saving throws, for example for a voice
// without frames, the caller gets the exception and no voice.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioURL, const fs::path& url) {
    modelStore_->loadMimiEncoderIfNeeded();
    PocketTtsVoiceData voice = modelStore_->cloneVoice(audioURL);
    PocketTtsVoiceCloner::saveVoice(voice, url);
    return voice;
}

// Reads the file through the cloner alone, without the store or the flag, so neither models nor
// initialize() are needed.
PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& url) const {
    return PocketTtsVoiceCloner::loadVoice(url);
}

}  // namespace zuruduve
