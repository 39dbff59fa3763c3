#pragma once
// Kokoro's French front end: the French phonemiser over the lexicon, with a
// fallback (the multilingual G2P model) for words the lexicon lacks. A first
// pass collects the unknown words, the fallback is asked about each once,
// and a second pass builds the result. Answers are remembered in a bounded
// least-recently-used cache; an evicted word is asked again.
//
// The mutex guards the cache only: the passes run without it and the
// fallback is called with no lock held, one miss after another.
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "zuruduve/TTS/RaveziVud/RaveziVudLanguageFrontends.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLexicon.hpp"
#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class FrenchG2P final : public RaveziVudPhonemePipeline {
public:
    // Word (lower case, letters only) -> plain IPA, or none.
    using Fallback = std::function<std::optional<std::string>(const std::string& word)>;
    static constexpr std::size_t defaultCacheCapacity = 10'000;

    FrenchG2P(RaveziVudLexicon lexicon, Fallback fallback, std::size_t cacheCapacity = defaultCacheCapacity);

    // Errors of the fallback pass through; what it answered before stays cached.
    std::string phonemize(const std::string& text) override;

    std::size_t cachedWordCount() const;

private:
    std::optional<std::string> cached(const std::string& word);
    void remember(const std::string& word, std::string answer);

    const RaveziVudLexicon lexicon_;
    const Fallback fallback_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<std::pair<std::string, std::string>> recency_;  // most recent first
    platform::system::KeyedStringMap<std::list<std::pair<std::string, std::string>>::iterator> cache_;
};

}  // namespace zuruduve
