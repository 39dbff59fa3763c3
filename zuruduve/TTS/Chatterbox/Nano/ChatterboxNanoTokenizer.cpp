/*
 * Builds a byte-level BPE encoder from a vocabulary, a merge list and an added-token list, and
 * prepares text for it. Encoding first splits out the added tokens that may appear in text, then
 * sends the remaining stretches through BPE. Control tokens are held for the id check but not
 * matched in text. Callers normalise with puncNorm before encode, which does not do so itself, and
 * run validate once the embedding size is known.
 */
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"

#include <nlohmann/json.hpp>

#include "platform/system/JsonReader.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// An object of string -> integral id, in the file's order.
std::vector<std::pair<std::string, std::int64_t>> readIdObject(const std::filesystem::path& url) {
    const std::string name = url.filename().string();
    const auto members = platform::system::JsonReader::parseObjectMembers(TokenizerText::readFile(url));
    if (!members) throw ChatterboxError::malformedAsset(name + ": not an object");
    std::vector<std::pair<std::string, std::int64_t>> entries;
    entries.reserve(members->size());
    for (const auto& [key, value] : *members) {
        const auto id = TokenizerText::integerOf(value, true);
        if (!id) throw ChatterboxError::malformedAsset(name + ": non-integer id for '" + key + "'");
        entries.emplace_back(key, *id);
    }
    return entries;
}

}  // namespace

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL,
                                                 const std::filesystem::path& mergesURL,
                                                 const std::filesystem::path& addedTokensURL) {
    // Should a symbol occur twice, the later id replaces the earlier one.
    ByteLevelBpe::Map vocab;
    for (auto& [symbol, id] : readIdObject(vocabURL)) vocab[std::move(symbol)] = id;

    const std::string merges = TokenizerText::readFile(mergesURL);
    if (!unicode::isValidUtf8(merges))
        throw ChatterboxError::malformedAsset(mergesURL.filename().string() + ": not valid UTF-8");
    ByteLevelBpe::Map ranks;
    std::int64_t rank = 0;
    std::size_t at = 0;
    // The <= lets the last line be handled with or without a final newline; at then becomes size +
    // 1 and the loop ends.
    while (at <= merges.size()) {
        std::size_t end = merges.find('\n', at);
        if (end == std::string::npos) end = merges.size();
        const std::string_view line(merges.data() + at, end - at);
        // Must be taken before at moves on to the next line.
        const bool first = at == 0;
        at = end + 1;
        // Only a leading version header is skipped: "# #", "## ##" and "# $" are real merges.
        if (line.empty() || (first && line.rfind("#version", 0) == 0)) continue;
        // The rank grows for kept lines alone, so the header and blank lines leave no gaps: a
        // header, "a b", a blank line and "c d" give ranks 0 and 1.
        ranks[std::string(line)] = rank++;
    }

    addedTokens_ = TokenizerText::sortedAddedTokens(readIdObject(addedTokensURL));
    std::vector<TokenizerText::AddedToken> textTokens;
    // A control token such as "<|name|>" typed in the text is therefore encoded as ordinary
    // characters and does not yield its special id.
    for (const auto& t : addedTokens_)
        if (!isControlToken(t.content)) textTokens.push_back(t);
    textTokens_ = AddedTokenMatcher(textTokens);
    core_ = std::make_unique<ByteLevelBpe>(std::move(vocab), std::move(ranks),
                                           std::make_unique<unicode::Regex>(splitPattern));
}

// Appends ids in text order, so each added token keeps its place between the BPE ids around it.
std::vector<std::int64_t> ChatterboxNanoTokenizer::encode(const std::string& text) const {
    std::vector<std::int64_t> ids;
    for (const auto& segment : textTokens_.split(text)) {
        if (segment.added) ids.push_back(segment.id);
        else core_->encode(segment.text, ids);
    }
    return ids;
}

bool ChatterboxNanoTokenizer::isControlToken(const std::string& content) {
    // The length test rejects "<|>", where the same bar would serve both the opening and the
    // closing mark; the shortest match is "<||>".
    return content.size() >= 4 && content.rfind("<|", 0) == 0 && content.compare(content.size() - 2, 2, "|>") == 0;
}

// Checks every id that encode can look up, control tokens included. The vocabulary is walked in
// key order so that the entry named in the error does not depend on the map's own order.
void ChatterboxNanoTokenizer::validate(std::int64_t embeddingRows) const {
    const std::string range = std::to_string(embeddingRows);
    auto outside = [&](std::int64_t id) { return id < 0 || id >= embeddingRows; };
    for (const auto* entry : platform::system::inKeyOrder(vocab()))
        if (const auto& [symbol, id] = *entry; outside(id))
            throw ChatterboxError::malformedAsset("vocab id " + std::to_string(id) + " for '" + symbol +
                                                  "' outside 0..<" + range);
    for (const auto& t : addedTokens_)
        if (outside(t.id))
            throw ChatterboxError::malformedAsset("added-token id " + std::to_string(t.id) + " for '" + t.content +
                                                  "' outside 0..<" + range);
}

std::string ChatterboxNanoTokenizer::puncNorm(const std::string& text) {
    // Empty input is replaced by a spoken hint, so it yields audio rather than an error.
    if (text.empty()) return "You need to add some text for me to talk.";
    static const std::vector<std::pair<std::string, std::string>> kReplacements = {
        {"\u2026", ", "}, {":", ","}, {"\u2014", "-"}, {"\u2013", "-"}, {" ,", ","},
        {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"}, {"\u2019", "'"},
    };
    std::string s = TokenizerText::normalizePunctuation(text, kReplacements);
    static const std::vector<std::string> kEnders = {".", "!", "?", "-", ","};
    // A string ending in "now" becomes "now." while one ending in "?" is left alone. If
    // normalising leaves nothing, the result stays empty.
    if (!s.empty() && !TokenizerText::endsWithOneOf(s, kEnders)) s += ".";
    return s;
}

}  // namespace zuruduve
