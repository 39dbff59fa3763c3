#pragma once
// Everything the Kokoro engine loads for one variant: the seven stage models,
// the vocabulary, the voice packs, the Spanish lexicon and the language
// pipelines of the other variants. Loading is lazy and kept until cleanup().
//
// One mutex guards the fields; it is never held across a download, a model
// load or a file read, so overlapping first requests may each load (the
// later one to finish wins), as callers of this store expect.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/ml/MLModel.hpp"
#include "platform/system/KeyedHash.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudComputeUnits.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLanguageFrontends.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLexicon.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudStage.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVariant.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVocab.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVoicePack.hpp"

namespace zuruduve {

class MandarinG2P;
class MandarinPolyphoneDisambiguator;

class RaveziVudModelStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Nothing is loaded here. No directory: the downloader's default folder.
    RaveziVudModelStore(std::optional<std::filesystem::path> directory, RaveziVudComputeUnits computeUnits,
                        RaveziVudVariant variant);
    RaveziVudModelStore(const RaveziVudModelStore&) = delete;
    RaveziVudModelStore& operator=(const RaveziVudModelStore&) = delete;

    // Downloads what is missing, loads the seven stages and the vocabulary
    // (with one purge-and-re-download when a bundle is damaged), then the
    // variant's default voice pack. Returns at once once loaded.
    void loadIfNeeded();

    // Throw RaveziVudError::modelNotLoaded (bundle name, "vocab.json").
    ml::MLModel model(RaveziVudStage stage) const;
    std::shared_ptr<const RaveziVudVocab> vocabulary() const;

    // The pack of a voice, fetched and read on first request. Packs are kept
    // under the voice's resolved file name, so spellings that resolve to the
    // same pack share one entry and unusable names add none.
    std::shared_ptr<const RaveziVudVoicePack> voicePack(const std::string& name);

    bool isLoaded() const;
    std::optional<std::filesystem::path> repoDirectory() const;
    RaveziVudVariant variant() const noexcept { return variant_; }
    std::size_t cachedVoicePackCount() const;

    // ---- Language pipelines --------------------------------------------------

    // Built on first use from the pinyin tables (required) and the jieba
    // tables (optional: a folder that fails to decode is logged and skipped).
    std::shared_ptr<MandarinG2P> mandarinG2PPipeline();
    std::shared_ptr<RaveziVudPhonemePipeline> japaneseG2PPipeline();
    std::shared_ptr<RaveziVudPhonemePipeline> frenchG2PPipeline();
    // Never fails: the empty lexicon when it cannot be had (retried 300 s
    // after a failure).
    RaveziVudLexicon spanishLexicon();
    // Replaces the installed lexicon, and a built Mandarin front end's, for later calls.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

    // Drops everything loaded; the custom Mandarin lexicon and the
    // constructor's arguments stay. Nothing on disk is touched.
    void cleanup();

    // For tests: the time source of the Spanish lexicon's retry rule.
    void setClock(Clock clock);

private:
    struct Loaded {
        std::unordered_map<RaveziVudStage, ml::MLModel> models;
        std::shared_ptr<const RaveziVudVocab> vocab;
    };
    Loaded loadStages(const std::filesystem::path& folder) const;
    // The polyphone model from the repository's "g2pw" folder, or none (any
    // failure is logged and the front end runs from its dictionaries).
    std::shared_ptr<MandarinPolyphoneDisambiguator> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory) const;
    std::chrono::system_clock::time_point now() const;

    AppLogger logger_;
    mutable std::mutex mutex_;
    std::unordered_map<RaveziVudStage, ml::MLModel> models_;
    std::shared_ptr<const RaveziVudVocab> vocab_;
    platform::system::KeyedStringMap<std::shared_ptr<const RaveziVudVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<MandarinG2P> mandarinG2P_;
    std::shared_ptr<RaveziVudPhonemePipeline> japaneseG2P_;
    std::shared_ptr<RaveziVudPhonemePipeline> frenchG2P_;
    std::optional<RaveziVudLexicon> spanishLexiconCache_;
    std::optional<std::chrono::system_clock::time_point> spanishLexiconRetryAfter_;
    MandarinCustomLexicon mandarinCustomLexicon_;
    const std::optional<std::filesystem::path> directory_;
    const RaveziVudComputeUnits computeUnits_;
    const RaveziVudVariant variant_;
    Clock clock_;
};

}  // namespace zuruduve
