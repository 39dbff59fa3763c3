#pragma once
// The StyleTTS2 engine for applications that link the library: English text,
// IPA or symbol-table ids, and a reference recording whose speaking style the
// speech follows, to mono 24 kHz samples. initialize() fetches and loads the
// models and the shared English front end; a missing or unreadable lexicon
// leaves every word to the G2P model.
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
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace zuruduve {

class StyleTTS2MelExtractor;
class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2Synthesizer;

class StyleTTS2Manager {
public:
    struct ReferenceMel {
        std::vector<float> mel;  // 80 x frames, band-major
        std::int64_t frames = 0;
    };

    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all);
    ~StyleTTS2Manager();

    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all);

    bool isAvailable() const;
    void initialize();

    // Phonemized, cut into chunks of at most 255 characters, one pipeline run
    // per chunk with the same reference mel and seed, joined directly.
    std::vector<float> synthesizeText(std::string_view text, const std::filesystem::path& referenceAudioURL,
                                      float alpha = StyleTTS2Constants::defaultAlpha,
                                      float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // Encoded whole, pad first; not cut.
    std::vector<float> synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudioURL,
                                     float alpha = StyleTTS2Constants::defaultAlpha,
                                     float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // The ids as given (no pad added).
    std::vector<float> synthesizeTokenIds(const std::vector<std::int32_t>& tokenIds,
                                          const std::filesystem::path& referenceAudioURL,
                                          float alpha = StyleTTS2Constants::defaultAlpha,
                                          float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    std::vector<float> synthesizeTokenIds(const std::vector<std::int32_t>& tokenIds, const ReferenceMel& referenceMel,
                                          float alpha = StyleTTS2Constants::defaultAlpha,
                                          float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    // The mel of a reference recording, for many calls with one voice; a
    // zero frame count is returned as it is.
    ReferenceMel referenceMel(const std::filesystem::path& url) const;
    void cleanup();

private:
    struct Components;
    std::shared_ptr<const Components> components() const;
    std::vector<float> loadReferenceAudio(const std::filesystem::path& url) const;
    // The URL forms' mel: zero frames are unsupported.
    ReferenceMel urlReferenceMel(const StyleTTS2MelExtractor& extractor, const std::filesystem::path& url) const;

    AppLogger logger_{"StyleTTS2Manager"};
    const std::optional<std::filesystem::path> directory_;
    const ml::MLComputeUnits computeUnits_;

    std::mutex initMutex_;
    mutable std::mutex mutex_;  // guards the fields below; never held across I/O or inference
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::shared_ptr<const Components> components_;
};

}  // namespace zuruduve
