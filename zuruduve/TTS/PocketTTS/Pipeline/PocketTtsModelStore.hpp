#pragma once
// Owns one PocketTTS language pack's loaded parts for the engine's lifetime.
// Guarded by one mutex that is never held across model work: readers take a
// snapshot of the parts and use the models outside.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"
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

    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement);

    PocketTtsLanguage language() const noexcept { return language_; }
    PocketTtsPrecision precision() const noexcept { return precision_; }
    PocketTtsModelPlacement placement() const noexcept { return placement_; }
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

    // A shipped voice of the pack, cached by the name as passed.
    PocketTtsVoiceData voiceData(const std::string& name);

    // The value, or modelNotFound with `detail`.
    template <class T>
    static const T& require(const std::optional<T>& value, const char* detail) {
        if (!value) throwNotLoaded(detail);
        return *value;
    }
    [[noreturn]] static void throwNotLoaded(const char* detail);

private:
    const PocketTtsLanguage language_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;
    mutable std::mutex mutex_;
    Parts parts_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
};

}  // namespace zuruduve
