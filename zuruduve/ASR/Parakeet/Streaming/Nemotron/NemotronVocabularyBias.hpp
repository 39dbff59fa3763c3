#pragma once
// The custom-vocabulary logit biaser of the multilingual Nemotron
// recogniser. Terms are matched in the model's own piece spelling (lower
// case, NFC, U+2581 before every word; no markers for text that starts
// with a CJK scalar) through a character trie over the tail of recently
// emitted pieces. At each decode step it offers the ids whose pieces would
// start a term, or continue a term whose beginning the tail already spells,
// each with its term's logit bonus.
//
// Used from the recogniser's operation lock only: no lock of its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/system/KeyedHash.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

namespace zuruduve {

class NemotronVocabularyBias {
public:
    struct Entry {
        std::u32string pieceForm;
        float boost = 0;
        bool operator==(const Entry&) const = default;
    };
    struct TrieNode {
        std::unordered_map<char32_t, std::unique_ptr<TrieNode>, platform::system::KeyedHash> children;
        // Every entry whose piece form begins with the path to this node, in
        // entry order (empty at the root).
        std::vector<std::size_t> entryIndices;
    };
    struct Candidate {
        std::int64_t tokenId = 0;
        float boost = 0;
        bool operator==(const Candidate&) const = default;
    };
    // Token id -> boost; ordered, so candidate lists come out by ascending id.
    using BoostMap = std::map<std::int64_t, float>;
    // Looked up by views of piece forms, without making strings; the pieces
    // come from the downloaded vocabulary, hence the keyed hash.
    using IdsByPiece =
        std::unordered_map<std::u32string, std::vector<std::int64_t>, platform::system::KeyedHash, std::equal_to<>>;

    // A weight above this is a CTC rescoring value, not a logit bonus.
    static constexpr float weightCeiling = 6.0f;
    // The recogniser's boost for terms without a usable weight.
    static constexpr float defaultTermBoost = 4.5f;
    static constexpr char32_t wordMarker = U'\u2581';

    // None when no term has a usable surface. `pieces` maps token ids to
    // vocabulary pieces; pieces in angle brackets ("<blank>", language tags)
    // are never matched.
    static std::shared_ptr<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                        const std::map<std::int64_t, std::string>& pieces,
                                                        float defaultBoost);

    // One emitted token. An id without a piece (a tag, a special token, an
    // unknown id) changes nothing, not even the cached candidates.
    void observe(std::int64_t tokenId);
    // The ids to boost now, each once, by ascending id. Valid until the next
    // observe() of a token with a piece or resetMatchState().
    const std::vector<Candidate>& candidates();
    // Forgets the emitted text and the cached candidates.
    void resetMatchState() noexcept;

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    const std::u32string& tail() const noexcept { return tail_; }
    std::size_t tailCap() const noexcept { return tailCap_; }

    // ---- Building blocks ---------------------------------------------------------
    // The term's weight when present and at most the ceiling, else the default
    // (a missing weight, one above the ceiling, one that is not a number).
    static float termBoost(const CustomVocabularyTerm& term, float defaultBoost);
    // The term's text and aliases, in order, that hold at least 3 characters
    // (grapheme clusters) besides white space, 2 when they hold a CJK scalar;
    // returned unchanged. None when the boost is not above 0.
    static std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost);
    // Lower case (root locale), then NFC.
    static std::string pieceKey(std::string_view text);
    // The surface's key without white space, U+2581 before each word unless
    // its first scalar is CJK.
    static std::u32string pieceForm(std::string_view surface);
    // Gives `boost` to the ids of every vocabulary piece that is a prefix of
    // form[offset...] (an id already there keeps the greater boost). A term's
    // first word never makes a one-letter piece a fresh-start candidate.
    // Prefixes longer than `longestPiece` scalars (no piece is) are not tried.
    static void accumulate(const std::u32string& form, std::size_t offset, float boost, const IdsByPiece& idsByPiece,
                           BoostMap& into, std::size_t longestPiece = static_cast<std::size_t>(-1));
    // Kana, CJK ideographs with extension A and compatibility ideographs,
    // Hangul syllables.
    static bool isCjk(char32_t scalar) noexcept;

    // ZURUDUVE_BIAS_LOG, read once per process: off when unset, empty, "0" or
    // "false" in any letter case; on for any other value.
    static bool nemotronBiasLogEnabled();
    static bool biasLogValueEnabled(const std::optional<std::string>& value);
    // Tests: read the variable again at the next use.
    static void forgetBiasLogSetting();

private:
    NemotronVocabularyBias() = default;

    std::vector<Entry> entries_;
    TrieNode trieRoot_;
    BoostMap freshStartCandidates_;
    std::vector<Candidate> freshStartList_;  // the same, as the list every step starts from
    IdsByPiece idsByPiece_;
    std::unordered_map<std::int64_t, std::u32string, platform::system::KeyedHash> pieceById_;
    std::u32string tail_;
    std::size_t tailCap_ = 0;
    std::size_t longestPiece_ = 0;  // scalars of the longest piece key
    std::optional<std::vector<Candidate>> cached_;
};

}  // namespace zuruduve
