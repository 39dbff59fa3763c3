/*
 * Builds a byte-level BPE encoder from a tokenizer.json and runs text through it. The constructor
 * gathers vocabulary, merge ranks and split pattern, then moves them into the core that does the
 * encoding. Added tokens stay in a separate map that encode does not consult. A missing vocabulary
 * or merge list is an error, while single entries of the wrong shape are skipped.
 */
#include "zuruduve/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

#include <nlohmann/json.hpp>

#include "platform/system/JsonReader.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/Shared/TokenizerText.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;
using TokenizerText::integerOf;

namespace {

using TokError = NeuTtsBpeTokenizer::TokenizerError;

// Yields a value only for an object of type "Split" whose pattern holds a string under "Regex";
// other shapes give nullopt, so the search can go on.
std::optional<std::string> splitRegexOf(const nlohmann::json& p) {
    if (!p.is_object()) return std::nullopt;
    const auto type = p.find("type");
    const auto pattern = p.find("pattern");
    if (type == p.end() || *type != "Split" || pattern == p.end() || !pattern->is_object()) return std::nullopt;
    const auto regex = pattern->find("Regex");
    if (regex == pattern->end() || !regex->is_string()) return std::nullopt;
    return regex->get<std::string>();
}

}  // namespace

// The object itself is tried first, then its direct members in order. A sequence nested inside a
// member is not searched.
std::optional<std::string> NeuTtsBpeTokenizer::extractSplitPattern(const nlohmann::json& pre) {
    if (!pre.is_object()) return std::nullopt;
    if (auto own = splitRegexOf(pre)) return own;
    const auto members = pre.find("pretokenizers");
    if (members == pre.end() || !members->is_array()) return std::nullopt;
    for (const auto& m : *members)
        if (auto found = splitRegexOf(m)) return found;
    return std::nullopt;
}

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL,
                                       unicode::Regex::Limits splitLimits) {
    const nlohmann::json root = platform::system::JsonReader::parse(TokenizerText::readFile(tokenizerJsonURL));
    if (!root.is_object()) throw TokError::malformedTokenizerJson("root is not an object");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object() || !model->contains("vocab") || !(*model)["vocab"].is_object())
        throw TokError::malformedTokenizerJson("missing model.vocab");
    ByteLevelBpe::Map vocab;
    for (const auto& [symbol, id] : (*model)["vocab"].items())
        if (const auto value = integerOf(id, true)) vocab[symbol] = *value;

    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw TokError::malformedTokenizerJson("missing model.merges");
    ByteLevelBpe::Map ranks;
    std::int64_t rank = 0;
    // Both spellings lead to the same key: "a b" and ["a", "b"] are each stored as "a b".
    for (const auto& m : *merges) {
        if (m.is_string()) ranks[m.get<std::string>()] = rank;
        else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string())
            ranks[m[0].get<std::string>() + " " + m[1].get<std::string>()] = rank;
        // Counts skipped entries too, so a rank is always the position in the file: if entry 1 is
        // malformed, entry 2 still gets rank 2.
        ++rank;
    }

    const auto added = root.find("added_tokens");
    if (added != root.end() && added->is_array())
        for (const auto& e : *added) {
            if (!e.is_object()) continue;
            const auto content = e.find("content");
            const auto id = e.find("id");
            if (content == e.end() || !content->is_string() || id == e.end()) continue;
            // When the same content appears twice, the later id wins.
            if (const auto value = integerOf(*id, true)) addedTokens_[content->get<std::string>()] = *value;
        }

    const auto pre = root.find("pre_tokenizer");
    const std::string pattern =
        (pre != root.end() ? extractSplitPattern(*pre) : std::nullopt).value_or(defaultSplitPattern);
    // The pattern is compiled here, so a bad one fails at construction and not at the first
    // encode.
    core_ = std::make_unique<ByteLevelBpe>(std::move(vocab), std::move(ranks),
                                           std::make_unique<unicode::Regex>(pattern, unicode::Regex::none, splitLimits));
}

// Only the exceeded limit is translated; other errors pass through. Ids gathered before a failure
// are discarded with the local vector.
std::vector<std::int64_t> NeuTtsBpeTokenizer::encode(const std::string& text) const {
    std::vector<std::int64_t> ids;
    try {
        core_->encode(text, ids);
    } catch (const unicode::RegexLimitExceeded&) {
        throw TokError::malformedTokenizerJson("split pattern exceeded its time limit");
    }
    return ids;
}

}  // namespace zuruduve
