#pragma once
// The public entry point of the Kokoro engine. One manager serves one
// language variant: it owns (or is handed) a model store, keeps a default
// voice and the English front end, turns text into Kokoro phonemes and
// phonemes into 24 kHz mono samples.
//
//     zuruduve::RaveziVudManager kokoro;                     // English, "af_heart"
//     kokoro.initialize(std::set<std::string>{"af_heart"});  // download and load
//     auto result = kokoro.synthesizeDetailed("Hello there.", std::nullopt, 1.0f);
//     // result.samples at result.sampleRate (24000), result.timings per stage
//
// Every operation may be called from several threads; the manager's lock is
// never held across loading, a front end or a stage model, so syntheses run
// side by side. Text longer than the stage models take (510 phonemes) is cut
// into chunks, synthesised one after another and joined; a cancelled calling
// task stops before the next chunk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/G2P/LexiconAssetCache.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudComputeUnits.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudSynthesisResult.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVariant.hpp"

namespace zuruduve {

class RaveziVudEnglishPhonemizer;
class RaveziVudModelStore;

class RaveziVudManager {
public:
    struct Frontend {
        std::optional<std::string> normalizedText;
        std::string phonemes;
    };

    // Touches no file. No default voice: the variant's. A given store is
    // used as it is (directory and compute units are then ignored).
    explicit RaveziVudManager(RaveziVudVariant variant = RaveziVudVariant::english,
                              std::optional<std::string> defaultVoice = std::nullopt,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              RaveziVudComputeUnits computeUnits = RaveziVudComputeUnits::default_(),
                              std::shared_ptr<RaveziVudModelStore> modelStore = nullptr);
    ~RaveziVudManager();
    RaveziVudManager(const RaveziVudManager&) = delete;
    RaveziVudManager& operator=(const RaveziVudManager&) = delete;

    // Downloads when missing and loads the stage models and vocabulary,
    // prepares the variant's front end, and loads the given voices.
    void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);
    // All seven stages and the vocabulary are loaded. Loads nothing.
    bool isAvailable() const;

    void setDefaultVoice(std::string voice);  // not validated
    std::string defaultVoice() const;
    RaveziVudVariant variant() const noexcept { return variant_; }
    // Replaces the Mandarin custom lexicon (no merging), also in a built front end.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Word -> phoneme-string overrides for English; the next English request
    // rebuilds the phonemizer with them.
    void setEnglishCustomLexicon(std::map<std::string, std::string> lexicon);

    // The English G2P models and lexicon; a failure leaves it to be retried.
    void prepareEnglishFrontend();
    // Drops what the store loaded and the English phonemizer.
    void cleanup();

    // ---- Synthesis -----------------------------------------------------------

    // Samples and details of `text` spoken with `voice` (none: the default
    // voice at each chunk) at `speed` (1.0 neutral).
    RaveziVudSynthesisResult synthesizeDetailed(const std::string& text,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = RaveziVudConstants::defaultSpeed);
    // The same as a 16-bit mono WAV file image.
    std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                         float speed = RaveziVudConstants::defaultSpeed);
    // A ready phoneme string (at most 510 scalars), no front end, no chunking.
    RaveziVudSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = RaveziVudConstants::defaultSpeed);
    std::vector<std::uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                                     const std::optional<std::string>& voice = std::nullopt,
                                                     float speed = RaveziVudConstants::defaultSpeed);

    // The variant front end's phoneme string of a text.
    std::string phonemes(const std::string& text);
    // The English front end's, whatever the variant.
    std::string englishPhonemes(const std::string& text);
    // (normalised text or none, phoneme string) by the variant's front end.
    Frontend resolveFrontend(const std::string& text);

    std::shared_ptr<RaveziVudModelStore> store() const { return store_; }

    // Called on the synthesising thread after each chunk of a multi-chunk
    // synthesis (chunk index from 0, chunk count), e.g. to show progress.
    using ChunkHandler = std::function<void(std::size_t index, std::size_t count)>;
    void setChunkHandler(ChunkHandler handler);

private:
    std::shared_ptr<const RaveziVudEnglishPhonemizer> ensureEnglishPhonemizer();
    std::string phonemizeEnglish(const std::string& normalized);
    // One chain run; a phoneme text whose frames exceed the stage models'
    // cap is split in two and each half run (and split again) on its own.
    RaveziVudSynthesisResult runChain(const std::string& phonemes, const std::optional<std::string>& voice,
                                      float speed);
    RaveziVudSynthesisResult runChainOnce(const std::string& phonemes, const std::optional<std::string>& voice,
                                          float speed);
    static std::string nonEmpty(const std::string& phonemes, const std::string& source);
    static bool looksLikePrecomputedJapaneseIPA(const std::string& text);
    static std::vector<std::uint8_t> wavBytes(const RaveziVudSynthesisResult& result);

    AppLogger logger_;
    const std::shared_ptr<RaveziVudModelStore> store_;
    const RaveziVudVariant variant_;
    LexiconAssetCache englishLexiconCache_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    std::shared_ptr<const RaveziVudEnglishPhonemizer> englishPhonemizer_;
    std::map<std::string, std::string> englishCustomLexicon_;
    bool englishFrontendReady_ = false;
    ChunkHandler chunkHandler_;
};

}  // namespace zuruduve
