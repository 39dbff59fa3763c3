/*
 * Prepares vocabulary terms for matching against emitted tokens and works out which token ids
 * deserve a bonus at the next step. Construction turns terms and vocabulary pieces into the same
 * normalised spelling, indexes the pieces by that spelling, puts the terms in a trie, and computes
 * the term starts once. While decoding, each observed token extends a bounded tail of text; asking
 * for candidates walks the trie with the tail's suffixes and merges the continuations with the
 * fixed starts. The result is cached until the tail changes, so a stream that starts anew must
 * reset the match state first.
 */
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"

#include <algorithm>
#include <mutex>

#include "platform/system/Environment.hpp"
#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;
using Bias = NemotronVocabularyBias;

namespace {

std::u32string toU32(const std::vector<char32_t>& scalars) { return {scalars.begin(), scalars.end()}; }

// A character is white space when its first scalar is.
bool isWhiteSpaceCharacter(const std::vector<char32_t>& scalars) {
    return !scalars.empty() && unicode::hasWhiteSpaceProperty(scalars.front());
}

// Guards the setting below, which is shared by the whole process and so is not covered by any one
// recogniser's lock.
std::mutex biasLogMutex;
std::optional<bool> biasLogSetting;

}  // namespace

bool Bias::isCjk(char32_t s) noexcept {
    return (s >= 0x3040 && s <= 0x30FF) || (s >= 0x3400 && s <= 0x4DBF) || (s >= 0x4E00 && s <= 0x9FFF) ||
           (s >= 0xAC00 && s <= 0xD7AF) || (s >= 0xF900 && s <= 0xFAFF);
}

// ---- Settings --------------------------------------------------------------------------

bool Bias::biasLogValueEnabled(const std::optional<std::string>& value) {
    if (!value || value->empty()) return false;
    const std::string lowered = unicode::toLower(*value);
    return lowered != "0" && lowered != "false";
}

bool Bias::nemotronBiasLogEnabled() {
    std::lock_guard lock(biasLogMutex);
    if (!biasLogSetting) biasLogSetting = biasLogValueEnabled(platform::system::environmentValue("ZURUDUVE_BIAS_LOG"));
    return *biasLogSetting;
}

void Bias::forgetBiasLogSetting() {
    std::lock_guard lock(biasLogMutex);
    biasLogSetting.reset();
}

// ---- Surfaces and piece forms ------------------------------------------------------------

float Bias::termBoost(const CustomVocabularyTerm& term, float defaultBoost) {
    const auto& weight = term.weight();
    // A zero or negative weight passes the ceiling test and is returned as it is, which makes
    // usableSurfaces() drop the term.
    return weight && *weight <= weightCeiling ? *weight : defaultBoost;  // NaN fails the comparison
}

std::vector<std::string> Bias::usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost) {
    std::vector<std::string> usable;
    // Written as a negation so that a boost that is not a number is refused too; the sort in
    // candidates() relies on boosts being comparable.
    if (!(termBoost(term, defaultBoost) > 0)) return usable;
    const auto consider = [&](const std::string& surface) {
        std::size_t characters = 0;
        bool cjk = false;
        for (const auto& character : unicode::graphemes(surface)) {
            const auto scalars = unicode::scalars(character);
            if (isWhiteSpaceCharacter(scalars)) continue;
            ++characters;
            cjk = cjk || std::any_of(scalars.begin(), scalars.end(), isCjk);
        }
        // "AI" is too short with two characters, while "東京" is long enough. One CJK scalar
        // anywhere lowers the limit for the whole surface.
        if (characters >= (cjk ? 2u : 3u)) usable.push_back(surface);
    };
    consider(term.text());
    if (term.aliases())
        for (const auto& alias : *term.aliases()) consider(alias);
    return usable;
}

// Term surfaces and vocabulary pieces both pass through here; changing it for one side alone would
// stop them matching.
std::string Bias::pieceKey(std::string_view text) { return unicode::nfc(unicode::toLower(text)); }

std::u32string Bias::pieceForm(std::string_view surface) {
    const std::string key = pieceKey(surface);
    const auto all = unicode::scalars(key);
    std::u32string form;
    if (all.empty()) return form;
    // The first scalar decides for the whole surface: "New York" becomes "▁new▁york", but "東京
    // Tower" becomes "東京tower", without any marker.
    const bool markers = !isCjk(all.front());
    bool wordStart = true;  // the first character, or one after white space
    for (const auto& character : unicode::graphemes(key)) {
        const auto scalars = unicode::scalars(character);
        if (isWhiteSpaceCharacter(scalars)) {
            wordStart = true;
            continue;
        }
        if (wordStart && markers) form.push_back(wordMarker);
        wordStart = false;
        form.append(scalars.begin(), scalars.end());
    }
    return form;
}

namespace {

// Calls add(id) for the ids of every vocabulary piece that is a prefix of
// form[offset...], by the rules of accumulate().
template <class Add>
void forEachPrefixId(const std::u32string& form, std::size_t offset, const Bias::IdsByPiece& idsByPiece,
                     std::size_t longestPiece, Add&& add) {
    // The tail already spells the whole form, so nothing is left to continue.
    if (offset >= form.size()) return;
    const std::size_t length = std::min(form.size() - offset, longestPiece);
    const std::u32string_view rest(form.data() + offset, length);
    std::size_t letters = 0;  // scalars of the prefix other than the marker
    for (std::size_t n = 1; n <= length; ++n) {
        if (rest[n - 1] != Bias::wordMarker) ++letters;
        if (letters == 0 && n == 1) continue;  // the marker alone
        const auto it = idsByPiece.find(rest.substr(0, n));
        if (it == idsByPiece.end()) continue;
        // For "▁new" at offset 0, "▁n" is passed over and "▁ne" is the shortest piece added. When
        // continuing a term, a single letter is enough, so "▁y" may follow "▁new".
        if (offset == 0 && form.front() == Bias::wordMarker && letters < 2) continue;
        for (const std::int64_t id : it->second) add(id);
    }
}

}  // namespace

void Bias::accumulate(const std::u32string& form, std::size_t offset, float boost, const IdsByPiece& idsByPiece,
                      BoostMap& into, std::size_t longestPiece) {
    forEachPrefixId(form, offset, idsByPiece, longestPiece, [&](std::int64_t id) {
        const auto [at, inserted] = into.emplace(id, boost);
        if (!inserted && boost > at->second) at->second = boost;
    });
}

// ---- Construction ------------------------------------------------------------------------

std::shared_ptr<Bias> Bias::make(const std::vector<CustomVocabularyTerm>& terms,
                                 const std::map<std::int64_t, std::string>& pieces, float defaultBoost) {
    // The constructor is private, so make_shared cannot be used here.
    std::shared_ptr<Bias> bias(new Bias());
    for (const auto& term : terms) {
        const float boost = termBoost(term, defaultBoost);
        for (const auto& surface : usableSurfaces(term, defaultBoost)) {
            bias->entries_.push_back({pieceForm(surface), boost});
            // The tail never needs to be longer than the longest form, since a longer suffix could
            // not be the beginning of an entry.
            bias->tailCap_ = std::max(bias->tailCap_, bias->entries_.back().pieceForm.size());
        }
    }
    if (bias->entries_.empty()) return nullptr;

    for (const auto& [id, piece] : pieces) {
        // Such pieces also stay out of pieceById_, which is why observe() ignores their ids.
        if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') continue;
        std::u32string key = toU32(unicode::scalars(pieceKey(piece)));
        bias->longestPiece_ = std::max(bias->longestPiece_, key.size());
        // Several ids may share a key, because pieces that differ only in letter case become
        // equal; all of them are then offered.
        bias->idsByPiece_[key].push_back(id);
        // Must come last, as it moves the key away.
        bias->pieceById_[id] = std::move(key);
    }

    for (std::size_t k = 0; k < bias->entries_.size(); ++k) {
        TrieNode* node = &bias->trieRoot_;
        for (const char32_t s : bias->entries_[k].pieceForm) {
            auto& child = node->children[s];
            if (!child) child = std::make_unique<TrieNode>();
            node = child.get();
            // Recorded after stepping down, so the root's list stays empty and each node lists the
            // entries that pass through it.
            node->entryIndices.push_back(k);
        }
    }

    // Starting a term does not depend on the tail, so these candidates are computed once. Terms
    // that share a piece leave it with the greater boost.
    for (const auto& entry : bias->entries_)
        accumulate(entry.pieceForm, 0, entry.boost, bias->idsByPiece_, bias->freshStartCandidates_,
                   bias->longestPiece_);
    for (const auto& [id, boost] : bias->freshStartCandidates_) bias->freshStartList_.push_back({id, boost});
    return bias;
}

// ---- Matching ----------------------------------------------------------------------------

void Bias::observe(std::int64_t tokenId) {
    const auto it = pieceById_.find(tokenId);
    if (it == pieceById_.end()) return;
    tail_ += it->second;
    // Cuts from the front and keeps the newest scalars, possibly splitting an old piece, which is
    // harmless because matching works by scalar.
    if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
    cached_.reset();
}

void Bias::resetMatchState() noexcept {
    tail_.clear();
    cached_.reset();
}

const std::vector<Bias::Candidate>& Bias::candidates() {
    if (cached_) return *cached_;
    // The continuations as (id, boost) pairs, then by id with the greatest
    // boost first, one per id: what accumulating into a map would keep.
    std::vector<Candidate> continuations;
    // Every suffix is tried because a term may begin anywhere in the tail, and several terms may
    // be under way at once. With the tail "a▁new" and the entry "▁new▁york", the suffix from 1
    // matches four scalars, so pieces are looked up from offset 4: "▁y", "▁yo" and so on. An empty
    // tail gives no continuations.
    for (std::size_t i = 0; i < tail_.size(); ++i) {
        // The tail's suffix from i, if it begins some entries.
        const TrieNode* node = &trieRoot_;
        for (std::size_t j = i; j < tail_.size() && node; ++j) {
            const auto child = node->children.find(tail_[j]);
            node = child == node->children.end() ? nullptr : child->second.get();
        }
        if (!node) continue;
        // The suffix length, tail_.size() - i, is also the number of scalars of the entry already
        // spelled, hence its use as the offset.
        for (const std::size_t k : node->entryIndices) {
            const float boost = entries_[k].boost;
            forEachPrefixId(entries_[k].pieceForm, tail_.size() - i, idsByPiece_, longestPiece_,
                            [&](std::int64_t id) { continuations.push_back({id, boost}); });
        }
    }
    std::sort(continuations.begin(), continuations.end(), [](const Candidate& a, const Candidate& b) {
        return a.tokenId != b.tokenId ? a.tokenId < b.tokenId : a.boost > b.boost;
    });
    // unique keeps the first of equal neighbours, which the sort made the one with the greatest
    // boost.
    continuations.erase(std::unique(continuations.begin(), continuations.end(),
                                    [](const Candidate& a, const Candidate& b) { return a.tokenId == b.tokenId; }),
                        continuations.end());
    // The fresh starts merged in, both by ascending id; an id in both keeps
    // the greater boost.
    std::vector<Candidate> list;
    list.reserve(freshStartList_.size() + continuations.size());
    auto next = continuations.begin();
    for (const Candidate& fresh : freshStartList_) {
        for (; next != continuations.end() && next->tokenId < fresh.tokenId; ++next) list.push_back(*next);
        if (next != continuations.end() && next->tokenId == fresh.tokenId) {
            list.push_back({fresh.tokenId, std::max(fresh.boost, next->boost)});
            ++next;
        } else {
            list.push_back(fresh);
        }
    }
    // Continuations with ids above the last fresh start are still waiting here.
    list.insert(list.end(), next, continuations.end());
    // The caller gets a reference into this cache, so resetting it ends that reference's life.
    cached_ = std::move(list);
    return *cached_;
}

}  // namespace zuruduve
