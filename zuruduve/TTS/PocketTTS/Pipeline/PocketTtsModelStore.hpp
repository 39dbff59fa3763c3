#pragma once
// Owns one PocketTTS language pack's loaded parts for the engine's lifetime:
// makes the pack present through the resource downloader, loads the models
// of the placement and precision, discovers their feature names, loads the
// constants, caches shipped voices, and loads a Mimi encoder for cloning.
// Guarded by one mutex that is never held across model work or downloads:
// readers take a snapshot of the parts and use the models outside.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsStateModels.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsPrecision.hpp"

namespace zuruduve {

class PocketTtsModelStore {
public:
    // The loaded parts; absent ones are not loaded.
    struct Parts {
        std::optional<ml::MLModel> condStepModel;
        std::optional<ml::MLModel> condPrefillModel;
        std::optional<ml::MLModel> flowlmStepModel;
        std::optional<ml::MLModel> flowDecoderModel;
        std::optional<ml::MLModel> mimiDecoderModel;
        std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle;
        std::optional<std::filesystem::path> languageRootDirectory;
        std::optional<PocketTtsLayerKeys> condLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
        std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache;
        std::optional<PocketTtsStateModels> stateModelsStore;
    };

    // The "not loaded" details.
    static constexpr const char* condStepNotLoaded = "PocketTTS cond_step model not loaded";
    static constexpr const char* condPrefillNotLoaded = "PocketTTS cond_prefill model not loaded";
    static constexpr const char* flowlmStepNotLoaded = "PocketTTS flowlm_step model not loaded";
    static constexpr const char* flowDecoderNotLoaded = "PocketTTS flow_decoder model not loaded";
    static constexpr const char* mimiDecoderNotLoaded = "PocketTTS mimi_decoder model not loaded";
    static constexpr const char* constantsNotLoaded = "PocketTTS constants not loaded";
    static constexpr const char* condKeysNotDiscovered = "PocketTTS cond_step layer keys not discovered";
    static constexpr const char* flowlmKeysNotDiscovered = "PocketTTS flowlm_step layer keys not discovered";
    static constexpr const char* mimiKeysNotDiscovered = "PocketTTS mimi_decoder keys not discovered";
    static constexpr const char* repositoryNotLoaded = "PocketTTS repository not loaded";
    static constexpr const char* stateModelsNotLoaded = "PocketTTS state models not loaded";
    static constexpr const char* mimiEncoderNotLoaded =
        "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.";
    static constexpr const char* aneStateRequiresMacOS15 =
        "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).";
    static constexpr const char* stateModelFile = "pocket_state.mlmodelc";

    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                        PocketTtsComputeUnits computeUnits = {});

    // Downloads (when needed) and loads the pack once. The parts are
    // published together at the end, so a failure leaves the store unloaded
    // and the next call tries again.
    void loadIfNeeded();
    PocketTtsStateModels stateModels() const;
    // Whether the store counts as loaded.
    bool isLoaded() const;
    // False only on macOS before 15, which lacks states and multifunction models.
    static bool stateModelsSupported();

    PocketTtsLanguage language() const noexcept { return language_; }
    PocketTtsPrecision precision() const noexcept { return precision_; }
    PocketTtsModelPlacement placement() const noexcept { return placement_; }
    const PocketTtsComputeUnits& computeUnits() const noexcept { return computeUnits_; }
    const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }

    // Replaces the loaded parts.
    void install(Parts parts);
    // A copy of the loaded parts, taken in one visit.
    Parts parts() const;

    ml::MLModel condStep() const;
    ml::MLModel condPrefill() const;
    bool hasCondPrefill() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    ml::MLModel flowlmStep() const;
    ml::MLModel flowDecoder() const;
    ml::MLModel mimiDecoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    // The language root.
    std::filesystem::path repoDir() const;

    // A shipped voice of the pack (fetched when missing), cached by the name as passed.
    PocketTtsVoiceData voiceData(const std::string& name);

    // The pack's own encoder for languages other than English when it can
    // be had, else the shared one.
    void loadMimiEncoderIfNeeded();
    ml::MLModel mimiEncoder() const;
    // Looks at the disk only.
    bool isMimiEncoderAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& url);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);

    // The value, or modelNotFound with `detail`.
    template <class T>
    static const T& require(const std::optional<T>& value, const char* detail) {
        if (!value) throwNotLoaded(detail);
        return *value;
    }
    [[noreturn]] static void throwNotLoaded(const char* detail);

private:
    void loadStatePipeline(const std::filesystem::path& languageRoot, Parts& parts) const;
    void loadStagePipeline(const std::filesystem::path& languageRoot, Parts& parts) const;
    ml::MLModel loadModel(const std::filesystem::path& url, ml::MLComputeUnits units,
                          const std::optional<std::string>& functionName = std::nullopt) const;
    // The encoder and the projection it needs (none for a pack-local one).
    std::pair<ml::MLModel, std::optional<PocketTtsVoiceCloner::SpeakerProjection>> cloningParts();
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> loadSpeakerProjection();
    std::optional<std::vector<float>> loadFloatBin(const std::filesystem::path& url, std::size_t expectedCount) const;

    const AppLogger logger_{"com.zuruduve.tts", "PocketTtsModelStore"};
    const PocketTtsLanguage language_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;
    const PocketTtsComputeUnits computeUnits_;
    mutable std::mutex mutex_;
    Parts parts_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<ml::MLModel> mimiEncoderModel_;
    bool mimiEncoderIsPackLocal_ = false;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjectionCache_;
};

}  // namespace zuruduve
