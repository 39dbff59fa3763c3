#pragma once
// The byte-level multilingual grapheme-to-phoneme encoder-decoder: a word
// prefixed with its language tag goes in as UTF-8 bytes, the phoneme string
// comes out as bytes, decoded greedily. One process-wide instance; its two
// bundles lie in the synthesis cache root followed by "Models", "kokoro".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/G2P/G2PDecoding.hpp"
#include "zuruduve/TTS/G2P/MultilingualG2PError.hpp"
#include "zuruduve/TTS/G2P/MultilingualG2PLanguage.hpp"

namespace zuruduve {

class MultilingualG2PModel {
public:
    static constexpr std::int32_t padTokenId = 0;
    static constexpr std::int32_t eosTokenId = 1;
    // Added to every input byte, subtracted from every output token.
    static constexpr std::int32_t byteOffset = 3;
    static constexpr int maxDecodeSteps = 128;

    using DirectoryProvider = std::function<std::filesystem::path()>;
    // TtsCacheDirectory::ensure() / "Models" / "kokoro".
    static std::filesystem::path defaultDirectory();

    explicit MultilingualG2PModel(DirectoryProvider directory = &MultilingualG2PModel::defaultDirectory);
    explicit MultilingualG2PModel(const std::filesystem::path& directory);
    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    static std::shared_ptr<MultilingualG2PModel> shared();
    // For tests: makes `instance` the process-wide one; none drops it, so the
    // next shared() creates a fresh default instance.
    static void resetShared(std::shared_ptr<MultilingualG2PModel> instance = nullptr);

    // Loads both models unless loaded; throws what loading throws.
    void ensureModelsAvailable();

    // The word's phoneme characters (join them without separators), or none
    // when the output is empty or not UTF-8. With the variable CI present a
    // model that cannot be loaded gives none (with a warning).
    std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);

    bool isLoaded() const;

private:
    struct Loaded;
    std::shared_ptr<const Loaded> load() const;

    AppLogger logger_;
    DirectoryProvider directory_;
    g2pdecoding::LoadOnce<Loaded> loaded_;
};

}  // namespace zuruduve
