#pragma once
// The English grapheme-to-phoneme encoder-decoder, used for words no lexicon
// knows. One process-wide instance serves every English synthesis engine; its
// files ("g2p_vocab.json", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc") lie
// in the synthesis cache root followed by "Models", "kokoro".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/Error.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/G2P/G2PDecoding.hpp"

namespace zuruduve {

class G2PModel {
public:
    class G2PModelError : public Error {
    public:
        enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
        static G2PModelError vocabLoadFailed(std::string detail);
        static G2PModelError modelLoadFailed(std::string detail);
        static G2PModelError encoderPredictionFailed();
        static G2PModelError decoderPredictionFailed();
        Kind kind() const noexcept { return kind_; }
        const std::string& detail() const noexcept { return detail_; }
        bool operator==(const G2PModelError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

    private:
        G2PModelError(Kind kind, std::string detail, std::string description)
            : Error(std::move(description)), kind_(kind), detail_(std::move(detail)) {}
        Kind kind_;
        std::string detail_;
    };

    // Most ids the decoder may append to its sequence for one word.
    static constexpr int maxDecodeSteps = 64;

    using DirectoryProvider = std::function<std::filesystem::path()>;
    // TtsCacheDirectory::ensure() / "Models" / "kokoro".
    static std::filesystem::path defaultDirectory();

    // Nothing is loaded until the first ensureModelsAvailable() or phonemize().
    explicit G2PModel(DirectoryProvider directory = &G2PModel::defaultDirectory);
    explicit G2PModel(const std::filesystem::path& directory);
    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    // The process-wide instance, created on first use over defaultDirectory().
    static std::shared_ptr<G2PModel> shared();
    // For tests: makes `instance` the process-wide one; none drops it, so the
    // next shared() creates a fresh default instance.
    static void resetShared(std::shared_ptr<G2PModel> instance = nullptr);

    // Loads the vocabulary and both models unless loaded; throws what loading
    // throws (G2PModelError, the JSON parser's or the model runtime's error).
    void ensureModelsAvailable();

    // The phoneme tokens of one word, or none when the model produced none.
    // With the variable CI present a model that cannot be loaded gives none
    // (with a warning) instead of an error.
    std::optional<std::vector<std::string>> phonemize(const std::string& word);

    bool isLoaded() const;

private:
    struct Loaded;
    std::shared_ptr<const Loaded> load() const;

    AppLogger logger_;
    DirectoryProvider directory_;
    g2pdecoding::LoadOnce<Loaded> loaded_;
};

}  // namespace zuruduve
