/*
 * Reads a tokenizer JSON into lookup tables and uses them to turn text into ids. The constructor
 * fills the vocabulary, the added tokens and the merge ranks, and the other methods only read
 * them. encode cuts out added tokens first, splits the remaining text with the regex and hands
 * each piece to bpe, which appends its ids to the shared output. puncNorm stands apart: encode
 * does not call it, so callers apply it beforehand. validate compares the stored ids with the size
 * of an embedding table.
 */
#include "zuruduve/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "platform/system/JsonReader.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Shared/TokenizerText.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

using TokenizerText::integerOf;
using TokenizerText::replaceAll;

ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL) {
    const nlohmann::json root = platform::system::JsonReader::parse(TokenizerText::readFile(tokenizerJsonURL));
    // The contains test comes first because indexing a const JSON object with an absent key is
    // undefined.
    const nlohmann::json* model = root.is_object() && root.contains("model") ? &root["model"] : nullptr;
    if (!model || !model->is_object() || !model->contains("vocab") || !(*model)["vocab"].is_object())
        throw ChatterboxError::malformedAsset("tokenizer json missing model.vocab");
    for (const auto& [symbol, id] : (*model)["vocab"].items()) {
        const auto value = integerOf(id);
        if (!value)
            throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" + symbol + "'");
        vocab_[symbol] = *value;
    }

    const auto added = root.find("added_tokens");
    // One element that is not an object makes the whole list be skipped, while an object lacking a
    // string content or an integer id throws below.
    if (added != root.end() && added->is_array() &&
        std::all_of(added->begin(), added->end(), [](const nlohmann::json& e) { return e.is_object(); })) {
        std::vector<std::pair<std::string, std::int64_t>> tokens;
        for (const auto& e : *added) {
            const auto content = e.find("content");
            const auto id = e.find("id");
            std::optional<std::int64_t> value;
            if (id != e.end()) value = integerOf(*id);
            if (e.empty() || content == e.end() || !content->is_string() || !value)
                throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
            tokens.emplace_back(content->get<std::string>(), *value);
        }
        addedTokens_ = TokenizerText::sortedAddedTokens(std::move(tokens));
        addedTokenMatcher_ = AddedTokenMatcher(addedTokens_);
    }

    const auto merges = model->find("merges");
    if (merges != model->end() && merges->is_array()) {
        std::int64_t rank = 0;
        for (const auto& m : *merges) {
            if (m.is_string()) {
                mergeRank_[m.get<std::string>()] = rank;
            } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
                // Both spellings of a merge end up under one key: "t h" and ["t", "h"] are each
                // stored as "t h", the form bpe looks up.
                mergeRank_[m[0].get<std::string>() + " " + m[1].get<std::string>()] = rank;
            }
            // The rank also advances past entries of neither form, so a rank is always the
            // position in the file's list.
            ++rank;
        }
    }

    const auto unk = vocab_.find("[UNK]");
    unkId_ = unk == vocab_.end() ? 1 : unk->second;
    // Whitespace matches neither alternative, so it separates pieces and yields no ids.
    splitRegex_ = std::make_unique<unicode::Regex>("[\\w]+|[^\\w\\s]+");
}

std::vector<std::int64_t> ChatterboxTokenizer::encode(const std::string& text, const std::string& languageId) const {
    // Lower-casing has to precede the insertion of "[SPACE]", which must stay upper case.
    // Decomposition also precedes it, so a no-break space has become a plain blank by then. With
    // language "EN", "Hi you" becomes "[en]hi[SPACE]you".
    std::string prepared = "[" + unicode::toLower(languageId) + "]" + unicode::nfkd(unicode::toLower(text));
    replaceAll(prepared, " ", "[SPACE]");
    std::vector<std::int64_t> ids;
    for (const TokenizerText::Segment& s : addedTokenMatcher_.split(prepared, "[")) {
        if (s.added) {
            ids.push_back(s.id);
            continue;
        }
        for (const auto& m : splitRegex_->allMatches(s.text)) bpe(m.text, ids);
    }
    return ids;
}

// Joins the adjacent pair of lowest rank, one pair per pass, until no neighbours have a rank. With
// "t h" at rank 0 and "th e" at rank 1, "the" goes from t, h, e to th, e and then to the. Each
// pass removes one symbol, so the loop ends.
void ChatterboxTokenizer::bpe(const std::string& piece, std::vector<std::int64_t>& out) const {
    std::vector<std::string> symbols;
    for (char32_t c : unicode::scalars(piece)) symbols.push_back(unicode::fromScalar(c));
    while (symbols.size() >= 2) {
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        // The symbol count is no valid pair position and so marks that no pair was found.
        std::size_t at = symbols.size();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = mergeRank_.find(symbols[i] + " " + symbols[i + 1]);
            // The strict comparison picks the leftmost place when the same pair occurs more than
            // once.
            if (it != mergeRank_.end() && it->second < best) {
                best = it->second;
                at = i;
            }
        }
        if (at == symbols.size()) break;
        symbols[at] += symbols[at + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    // The fallback applies per final symbol, so two unknown symbols in a row give the fallback id
    // twice.
    for (const auto& s : symbols) {
        const auto it = vocab_.find(s);
        out.push_back(it == vocab_.end() ? unkId_ : it->second);
    }
}

std::string ChatterboxTokenizer::puncNorm(const std::string& text) {
    if (text.empty()) return "You need to add some text for me to talk.";
    static const std::vector<std::pair<std::string, std::string>> kReplacements = {
        {"...", ", "},         {"\u2026", ", "}, {":", ","},          {" - ", ", "},
        {";", ", "},           {"\u2014", "-"},  {"\u2013", "-"},     {" ,", ","},
        {"\u201C", "\""},      {"\u201D", "\""}, {"\u2018", "'"},     {"\u2019", "'"},
    };
    std::string s = TokenizerText::normalizePunctuation(text, kReplacements);
    // Clean-up can leave nothing of a non-empty text, so emptiness is tested a second time.
    if (s.empty()) return ".";
    static const std::vector<std::string> kEnders = {".", "!", "?", "-", ",", "\u3001", "\uFF0C", "\u3002", "\uFF1F", "\uFF01"};
    if (!TokenizerText::endsWithOneOf(s, kEnders)) s += ".";
    return s;
}

void ChatterboxTokenizer::validate(std::int64_t embeddingRows) const {
    const std::string range = std::to_string(embeddingRows);
    auto outside = [&](std::int64_t id) { return id < 0 || id >= embeddingRows; };
    // Ids run from 0 to embeddingRows - 1: with 10 rows, 9 passes and 10 throws.
    for (const auto* entry : platform::system::inKeyOrder(vocab_))
        if (const auto& [symbol, id] = *entry; outside(id))
            throw ChatterboxError::malformedAsset("tokenizer vocab id " + std::to_string(id) + " for '" + symbol +
                                                  "' outside 0..<" + range);
    for (const auto& t : addedTokens_)
        if (outside(t.id))
            throw ChatterboxError::malformedAsset("tokenizer added-token id " + std::to_string(t.id) + " for '" +
                                                  t.content + "' outside 0..<" + range);
    // Checked separately because the default of 1 need not belong to any vocabulary entry.
    if (outside(unkId_))
        throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(unkId_) + " out of range");
}

}  // namespace zuruduve
