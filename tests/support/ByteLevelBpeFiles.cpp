/*
 * Renders the plain-text tables as the contents of tokenizer files, returned as strings.
 * Vocabulary entries and merge halves pass through symbol, while added tokens are written
 * unmapped; ordered JSON keeps the entries in table order.
 */
#include "tests/support/ByteLevelBpeFiles.hpp"

#include <nlohmann/json.hpp>

#include "zuruduve/TTS/Shared/ByteLevelBpe.hpp"

namespace testsupport {

std::string ByteLevelBpeFiles::symbol(const std::string& text) {
    std::string s;
    for (const auto& c : zuruduve::ByteLevelBpe::mapBytes(text)) s += c;
    return s;
}

std::string ByteLevelBpeFiles::vocabJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // If two entries have the same text, the later id replaces the earlier one.
    for (const auto& [text, id] : vocab) j[symbol(text)] = id;
    return j.dump();
}

std::string ByteLevelBpeFiles::mergesTxt(const std::optional<std::string>& header) const {
    std::string s = header ? *header + "\n" : "";
    // Each half is mapped on its own, so the separating space stays the only plain one in the
    // line.
    for (const auto& [a, b] : merges) s += symbol(a) + " " + symbol(b) + "\n";
    return s;
}

std::string ByteLevelBpeFiles::addedTokensJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [content, id] : added) j[content] = id;
    return j.dump();
}

std::string ByteLevelBpeFiles::tokenizerJson(const std::optional<std::string>& preTokenizer, bool mergesAsPairs) const {
    nlohmann::ordered_json vocabObject = nlohmann::ordered_json::parse(vocabJson());
    // Added tokens appear both here and in "added_tokens" with the same id; on a clash with a
    // mapped symbol, the added id wins.
    for (const auto& [content, id] : added) vocabObject[content] = id;
    nlohmann::ordered_json m = nlohmann::ordered_json::array();
    for (const auto& [a, b] : merges) {
        if (mergesAsPairs) m.push_back({symbol(a), symbol(b)});
        else m.push_back(symbol(a) + " " + symbol(b));
    }
    nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
    for (const auto& [content, id] : added) tokens.push_back({{"id", id}, {"content", content}, {"special", true}});
    nlohmann::ordered_json j;
    j["version"] = "1.0";
    j["added_tokens"] = tokens;
    j["normalizer"] = nullptr;
    j["pre_tokenizer"] = preTokenizer ? nlohmann::ordered_json::parse(*preTokenizer) : nlohmann::ordered_json();
    // The line above stores null when nothing was given; erasing it leaves the key absent instead.
    if (!preTokenizer) j.erase("pre_tokenizer");
    j["model"] = {{"type", "BPE"}, {"vocab", vocabObject}, {"merges", m}};
    return j.dump();
}

}  // namespace testsupport
