#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"

namespace zuruduve {

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement)
    : language_(language), directory_(std::move(directory)), precision_(precision), placement_(placement) {}

void PocketTtsModelStore::throwNotLoaded(const char* detail) { throw PocketTTSError::modelNotFound(detail); }

void PocketTtsModelStore::install(Parts parts) {
    std::lock_guard lock(mutex_);
    parts_ = std::move(parts);
}

PocketTtsModelStore::Parts PocketTtsModelStore::parts() const {
    std::lock_guard lock(mutex_);
    return parts_;
}

ml::MLModel PocketTtsModelStore::condStep() const { return require(parts().condStepModel, condStepNotLoaded); }
ml::MLModel PocketTtsModelStore::condPrefill() const {
    return require(parts().condPrefillModel, condPrefillNotLoaded);
}
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return parts_.condPrefillModel.has_value();
}
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return parts_.condPrefillLayerKeys;
}
ml::MLModel PocketTtsModelStore::flowlmStep() const { return require(parts().flowlmStepModel, flowlmStepNotLoaded); }
ml::MLModel PocketTtsModelStore::flowDecoder() const {
    return require(parts().flowDecoderModel, flowDecoderNotLoaded);
}
ml::MLModel PocketTtsModelStore::mimiDecoder() const {
    return require(parts().mimiDecoderModel, mimiDecoderNotLoaded);
}
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    auto bundle = parts().constantsBundle;
    if (!bundle) throwNotLoaded(constantsNotLoaded);
    return bundle;
}
PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    return require(parts().condLayerKeys, condKeysNotDiscovered);
}
PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    return require(parts().flowlmLayerKeys, flowlmKeysNotDiscovered);
}
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    return require(parts().mimiDecoderKeysCache, mimiKeysNotDiscovered);
}
std::filesystem::path PocketTtsModelStore::repoDir() const {
    return require(parts().languageRootDirectory, repositoryNotLoaded);
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& name) {
    std::optional<std::filesystem::path> root;
    {
        std::lock_guard lock(mutex_);
        if (auto it = voiceCache_.find(name); it != voiceCache_.end()) return it->second;
        root = parts_.languageRootDirectory;
    }
    if (!root) throwNotLoaded(repositoryNotLoaded);
    // Loaded outside the lock; a concurrent first load of the same name keeps the last.
    PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice(name, *root);
    std::lock_guard lock(mutex_);
    voiceCache_[name] = voice;
    return voice;
}

}  // namespace zuruduve
