/*
 * Reads a pronunciation dictionary from a JSON file into hash tables and answers word lookups
 * against them. Loading and lookup both pass their keys through nfcKey, which is what lets
 * differently composed spellings of a word meet. Letter case is folded at lookup and not at load,
 * so the lower-case tables must already hold lower-cased words.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudLexicon.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/system/JsonReader.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;
namespace fs = std::filesystem;

namespace {

// Text made of scalars below U+0300 is already in NFC.
std::string nfcKey(std::string_view key) {
    // U+0300 is encoded as CC 80, so a lead byte of 0xCC or more marks a scalar from there up;
    // continuation bytes stop at 0xBF. Precomposed "é" (C3 A9) takes the quick path, while "e"
    // with a combining acute (65 CC 81) is normalised.
    for (unsigned char c : key)
        if (c >= 0xCC) return unicode::nfc(key);
    return std::string(key);
}

struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

RaveziVudLexicon::Map decodeEntries(const nlohmann::json& object, const char* member) {
    if (!object.is_object())
        throw DecodingError(std::string("\"") + member + "\" is not an object of word pronunciations");
    RaveziVudLexicon::Map out;
    out.reserve(object.size());
    for (const auto& [word, pieces] : object.items()) {
        if (!pieces.is_array())
            throw DecodingError(std::string("the pronunciation of \"") + word + "\" in \"" + member +
                                "\" is not an array of strings");
        std::string phonemes;
        for (const auto& piece : pieces) {
            if (!piece.is_string())
                throw DecodingError(std::string("the pronunciation of \"") + word + "\" in \"" + member +
                                    "\" is not an array of strings");
            // Pieces are joined without a separator: ["a", "b"] gives "ab". An empty array gives
            // an empty string, which a lookup still reports as found.
            phonemes += piece.get_ref<const std::string&>();
        }
        // Two spellings that share an NFC form land on one key, and the one visited later wins.
        out[nfcKey(word)] = std::move(phonemes);
    }
    return out;
}

}  // namespace

// Takes the tables as they are. Keys that are not in NFC, or not lower-cased in lower and
// hAspireWords, would not be found by the lookups.
RaveziVudLexicon::RaveziVudLexicon(Map lower, Map caseSensitive, WordSet hAspireWords)
    : lower_(std::move(lower)), caseSensitive_(std::move(caseSensitive)), hAspireWords_(std::move(hAspireWords)) {}

RaveziVudLexicon::RaveziVudLexicon(const fs::path& contentsOf) {
    try {
        const nlohmann::json document = platform::system::JsonReader::parse(RaveziVudFiles::readWholeFile(contentsOf));
        if (!document.is_object()) throw DecodingError("the top level is not an object");
        const auto lower = document.find("lower");
        if (lower == document.end()) throw DecodingError("the member \"lower\" is missing");
        lower_ = decodeEntries(*lower, "lower");
        const auto cased = document.find("caseSensitive");
        // Unlike "lower", this member and "hAspire" may be absent or null; their tables then stay
        // empty.
        if (cased != document.end() && !cased->is_null()) caseSensitive_ = decodeEntries(*cased, "caseSensitive");
        const auto aspirated = document.find("hAspire");
        if (aspirated != document.end() && !aspirated->is_null()) {
            if (!aspirated->is_array()) throw DecodingError("\"hAspire\" is not an array of strings");
            for (const auto& word : *aspirated) {
                if (!word.is_string()) throw DecodingError("\"hAspire\" is not an array of strings");
                hAspireWords_.insert(nfcKey(word.get_ref<const std::string&>()));
            }
        }
    } catch (const CancellationError&) {
        // Caught first so that a cancelled load is not reported as a broken lexicon by the handler
        // below.
        throw;
    } catch (const std::exception& e) {
        throw RaveziVudError::inputProcessingFailed("Failed to load lexicon cache " + contentsOf.filename().string() +
                                                    ": " + e.what());
    }
}

const RaveziVudLexicon& RaveziVudLexicon::empty() {
    static const RaveziVudLexicon none;
    return none;
}

std::optional<std::string> RaveziVudLexicon::pronunciation(std::string_view word) const {
    const std::string exact = nfcKey(word);
    if (auto it = caseSensitive_.find(exact); it != caseSensitive_.end()) return it->second;
    if (auto it = lower_.find(nfcKey(unicode::toLower(word))); it != lower_.end()) return it->second;
    return std::nullopt;
}

bool RaveziVudLexicon::isHAspire(std::string_view word) const {
    return hAspireWords_.count(nfcKey(unicode::toLower(word))) > 0;
}

}  // namespace zuruduve
