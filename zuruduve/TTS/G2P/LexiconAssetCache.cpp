/*
 * Parses a JSON pronunciation lexicon into two in-memory maps and publishes them as shared,
 * read-only snapshots. ensureLoaded() reads and filters the file without holding the mutex, then
 * takes it briefly to swap in both maps and the loaded flag together. Callers of lexicons()
 * therefore get either the old pair or the new one, and maps they already hold stay untouched.
 */
#include "zuruduve/TTS/G2P/LexiconAssetCache.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "platform/system/JsonReader.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/G2P/G2PFiles.hpp"
#include "zuruduve/TTS/Shared/TTSError.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("LexiconAssetCache");
    return instance;
}

// A decoding failure of the file's payload.
struct PayloadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One of the two required maps, word to array of strings, filtered to the
// allowed tokens in file order. No word is dropped.
PhonemeLexicon decodeMap(const nlohmann::json& top, const char* key, const std::set<std::string>& allowed) {
    const auto it = top.find(key);
    if (it == top.end()) throw PayloadError(std::string("No value associated with key \"") + key + "\".");
    if (!it->is_object())
        throw PayloadError(std::string("Expected an object of string arrays for key \"") + key + "\".");
    PhonemeLexicon out;
    out.reserve(it->size());
    for (const auto& [word, tokens] : it->items()) {
        if (!tokens.is_array())
            throw PayloadError(std::string("Expected an array of strings for \"") + word + "\" in \"" + key + "\".");
        std::vector<std::string> kept;
        kept.reserve(tokens.size());
        for (const auto& t : tokens) {
            if (!t.is_string())
                throw PayloadError(std::string("Expected an array of strings for \"") + word + "\" in \"" + key + "\".");
            const auto& s = t.get_ref<const std::string&>();
            // With "a" and "b" allowed, ["a", "x", "b"] leaves ["a", "b"]; when none of its tokens
            // is allowed, the word maps to an empty list.
            if (allowed.count(s) != 0) kept.push_back(s);
        }
        out.emplace(word, std::move(kept));
    }
    return out;
}

}  // namespace

// Starts with empty maps instead of null pointers, so ensureLoaded() and callers of lexicons() can
// dereference them before any load.
LexiconAssetCache::LexiconAssetCache()
    : wordToPhonemes_(std::make_shared<const PhonemeLexicon>()),
      caseSensitiveWordToPhonemes_(std::make_shared<const PhonemeLexicon>()) {}

void LexiconAssetCache::ensureLoaded(const fs::path& kokoroDirectory, const std::set<std::string>& allowedTokens) {
    {
        // The lock covers just this check, so callers arriving during a load may each read the
        // file, and the last to finish sets the maps. Once this returns early, a different
        // allowedTokens has no effect: the filter of the earlier load stays.
        std::lock_guard lock(mutex_);
        // A loaded file whose case-sensitive map is empty is read again.
        if (isLoaded_ && !caseSensitiveWordToPhonemes_->empty()) return;
    }
    const fs::path file = kokoroDirectory / fileName;
    if (!g2pfiles::isPresent(file))
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");

    // Both maps are built in locals first, so a failure in the second one does not publish the
    // first on its own.
    std::shared_ptr<const PhonemeLexicon> lower, caseSensitive;
    try {
        const nlohmann::json top = platform::system::JsonReader::parse(g2pfiles::readFile(file));
        if (!top.is_object()) throw PayloadError("Expected a JSON object at the top level.");
        lower = std::make_shared<const PhonemeLexicon>(decodeMap(top, "lower", allowedTokens));
        caseSensitive = std::make_shared<const PhonemeLexicon>(decodeMap(top, "caseSensitive", allowedTokens));
    } catch (const CancellationError&) {
        // Cancellation and ready-made TTSErrors leave unwrapped and keep the cached maps, unlike
        // the general handler below, which empties them.
        throw;
    } catch (const TTSError&) {
        throw;
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(mutex_);
            wordToPhonemes_ = std::make_shared<const PhonemeLexicon>();
            caseSensitiveWordToPhonemes_ = std::make_shared<const PhonemeLexicon>();
            isLoaded_ = false;
        }
        throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + e.what());
    }
    // This counts words, not tokens, and throws before the publishing step, so maps loaded earlier
    // remain in place.
    if (lower->empty())
        throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");

    // Taken before the move below, which leaves lower null.
    const std::size_t count = lower->size();
    {
        std::lock_guard lock(mutex_);
        wordToPhonemes_ = std::move(lower);
        caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
        isLoaded_ = true;
    }
    logger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

bool LexiconAssetCache::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

}  // namespace zuruduve
