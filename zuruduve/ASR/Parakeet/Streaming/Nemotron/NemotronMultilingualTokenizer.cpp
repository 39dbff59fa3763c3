/*
 * Turns token ids into display text and a detected language, and finds the tag id for a language.
 * Decoding separates tag ids from text ids, joins the pieces of the latter as raw bytes, and only
 * then converts word markers and tidies the spacing, because a run of spaces can span two pieces.
 * The tag set passed at construction decides what counts as a tag, not the look of a piece.
 */
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include <utility>

namespace zuruduve {

namespace {

constexpr std::string_view wordBoundary = "\u2581";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(Tokenizer base, std::set<std::int64_t> langTagTokenIds)
    : base_(std::move(base)), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const std::int64_t> ids) const {
    NemotronMultilingualDecoded result;
    std::string joined;
    for (const std::int64_t id : ids) {
        const std::string* piece = base_.pieceOrNull(id);
        // The set is consulted before the text is touched, so a tag stays out of it whether or not
        // it has a piece. A tag without a piece leaves the language open for a later one.
        if (langTagTokenIds_.count(id) != 0) {
            if (!result.detectedLanguage && piece) result.detectedLanguage = stripAngleBrackets(*piece);
            continue;
        }
        if (piece) joined += *piece;
    }
    // "▁" as a space; spaces and tabs trimmed at both ends; runs of spaces made one.
    std::string spaced;
    // An upper bound: each three-byte marker shrinks to a single space and other bytes are copied
    // one for one.
    spaced.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        // Near the end compare sees fewer bytes than the marker has and reports them as different,
        // so it needs no length check.
        if (joined.compare(i, wordBoundary.size(), wordBoundary) == 0) {
            spaced += ' ';
            i += wordBoundary.size();
        } else {
            spaced += joined[i++];
        }
    }
    std::size_t first = 0, last = spaced.size();
    while (first < last && isBlank(spaced[first])) ++first;
    while (last > first && isBlank(spaced[last - 1])) --last;
    std::string& text = result.text;
    text.reserve(last - first);
    // "▁Hello▁▁world" is "Hello  world" after trimming and loses its second space here. Only
    // spaces collapse; a tab is kept and interrupts a run.
    for (std::size_t i = first; i < last; ++i)
        if (spaced[i] != ' ' || text.empty() || text.back() != ' ') text += spaced[i];
    return result;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
    const std::string wanted = "<" + std::string(language) + ">";
    // The set iterates in ascending order, so the first match is the lowest id.
    for (const std::int64_t id : langTagTokenIds_)
        if (const std::string* piece = base_.pieceOrNull(id); piece && *piece == wanted) return id;
    return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(std::string_view piece) {
    // The size test comes first because front() and back() need a non-empty view.
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>')
        return std::string(piece.substr(1, piece.size() - 2));
    return std::string(piece);
}

}  // namespace zuruduve
