#pragma once
// The English pronunciation lexicon ("us_lexicon_cache.json"), read once and
// restricted to the phoneme tokens a synthesis model can encode.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

// Word to its phoneme tokens, in order.
using PhonemeLexicon = platform::system::KeyedStringMap<std::vector<std::string>>;

class LexiconAssetCache {
public:
    static constexpr const char* fileName = "us_lexicon_cache.json";

    // Immutable snapshots: they stay valid and unchanged whatever the cache
    // does later.
    struct Lexicons {
        std::shared_ptr<const PhonemeLexicon> word;           // the "lower" map
        std::shared_ptr<const PhonemeLexicon> caseSensitive;  // the "caseSensitive" map
    };

    LexiconAssetCache();
    LexiconAssetCache(const LexiconAssetCache&) = delete;
    LexiconAssetCache& operator=(const LexiconAssetCache&) = delete;

    // Reads "us_lexicon_cache.json" from `kokoroDirectory` and keeps, of each
    // pronunciation, the tokens in `allowedTokens`. Does nothing once loaded
    // with a non-empty case-sensitive map. Failures throw
    // TTSError::processingFailed; a file that cannot be read or decoded also
    // empties the cache.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string>& allowedTokens);

    // Both maps; empty before a successful load.
    Lexicons lexicons() const;
    bool isLoaded() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const PhonemeLexicon> wordToPhonemes_;
    std::shared_ptr<const PhonemeLexicon> caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace zuruduve
