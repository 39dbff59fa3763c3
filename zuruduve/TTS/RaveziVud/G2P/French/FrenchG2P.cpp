/*
 * Turns French text into phonemes by running the phonemiser twice over the same text, with the
 * cache and the fallback filling a map of answers in between. The cache pairs a list in order of
 * use with a map from word to list node; the two change together under the mutex.
 */
#include "zuruduve/TTS/RaveziVud/G2P/French/FrenchG2P.hpp"

#include <algorithm>
#include <vector>

#include "platform/system/KeyedHash.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/French/FrenchPhonology.hpp"

namespace zuruduve {

namespace {

namespace uc = platform::system::unicode;

// False for an empty word, and a single digit or hyphen is enough to refuse one.
bool onlyLetters(const std::string& word) {
    const auto scalars = uc::scalars(word);
    return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), [](char32_t c) { return uc::isLetter(c); });
}

}  // namespace

// Capacity is at least 1, so remember never evicts the entry it has just added.
FrenchG2P::FrenchG2P(RaveziVudLexicon lexicon, Fallback fallback, std::size_t cacheCapacity)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)), capacity_(std::max<std::size_t>(cacheCapacity, 1)) {}

std::size_t FrenchG2P::cachedWordCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

std::optional<std::string> FrenchG2P::cached(const std::string& word) {
    std::lock_guard lock(mutex_);
    const auto it = cache_.find(word);
    if (it == cache_.end()) return std::nullopt;
    // splice relinks the node without invalidating iterators, so the one stored in cache_ stays
    // good.
    recency_.splice(recency_.begin(), recency_, it->second);
    return it->second->second;
}

void FrenchG2P::remember(const std::string& word, std::string answer) {
    std::lock_guard lock(mutex_);
    // A concurrent call may have stored this word while the fallback ran unlocked; updating in
    // place avoids a second node for one key.
    if (const auto it = cache_.find(word); it != cache_.end()) {
        it->second->second = std::move(answer);
        recency_.splice(recency_.begin(), recency_, it->second);
        return;
    }
    recency_.emplace_front(word, std::move(answer));
    cache_[word] = recency_.begin();
    while (cache_.size() > capacity_) {
        // The map entry goes first, because its key is read from the list node that pop_back
        // destroys.
        cache_.erase(recency_.back().first);
        recency_.pop_back();
    }
}

std::string FrenchG2P::phonemize(const std::string& text) {
    const auto isEntry = [this](const std::string& form) {
        return lexicon_.caseSensitive().count(form) > 0 || lexicon_.lower().count(uc::toLower(form)) > 0;
    };
    std::vector<std::string> misses;
    // The returned text is dropped; this pass runs only to fill misses.
    FrenchPhonology::phonemize(text, isEntry, [&](const std::string& word) {
        auto answer = FrenchPhonology::lookup(word, lexicon_);
        if (!answer) misses.push_back(word);
        return answer;
    });

    // This call's answers: the second pass reads these, so an eviction by a
    // concurrent call (or by this text's own misses) cannot lose a word.
    platform::system::KeyedStringMap<std::string> answers;
    for (const std::string& miss : misses) {
        if (answers.count(miss)) continue;
        if (auto known = cached(miss)) {
            answers.emplace(miss, std::move(*known));
            continue;
        }
        if (!onlyLetters(miss)) continue;
        // No answer is stored as an empty string, so a cached failure is not asked again; the
        // second pass turns it back into no pronunciation.
        std::string answer = fallback_(miss).value_or(std::string());
        remember(miss, answer);
        answers.emplace(miss, std::move(answer));
    }

    return FrenchPhonology::phonemize(text, isEntry, [&](const std::string& word) {
        if (auto answer = FrenchPhonology::lookup(word, lexicon_)) return answer;
        const auto it = answers.find(word);
        if (it == answers.end() || it->second.empty()) return std::optional<FrenchPhonology::Pronunciation>();
        return std::optional(FrenchPhonology::Pronunciation::fromIpa(it->second));
    });
}

}  // namespace zuruduve
