/*
 * Builds the token prompt for the language model and turns generated tokens back into codec codes.
 * buildIds cleans and encodes the reference text and the new text, wraps them in markers, and
 * appends the reference codes as speech tokens, so the model continues from the speaker's own
 * audio. extractCodes undoes the same offset from "<|speech_0|>" on the output. Marker ids are
 * looked up by name through special, which throws when the vocabulary lacks one.
 */
#include "zuruduve/TTS/NeuTts/NeuTtsPrompt.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/system/JsonReader.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsConstants.hpp"
#include "zuruduve/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "zuruduve/TTS/Shared/TokenizerText.hpp"

namespace zuruduve {

namespace {

template <std::size_t N>
std::string joined(const std::array<std::string, N>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

}  // namespace

using PromptError = NeuTtsPrompt::PromptError;

PromptError PromptError::unknownSpeaker(std::string name) {
    // The message is built before name is moved into the error; the other way round it could quote
    // an emptied string.
    std::string d = "Unknown speaker '" + name + "'. Available: " + joined(NeuTtsConstants::speakers());
    return PromptError(Kind::unknownSpeaker, std::move(name), 0, 0, std::move(d));
}

PromptError PromptError::unknownEmotion(std::string name) {
    std::string d = "Unknown emotion '" + name + "'. Available: " + joined(NeuTtsConstants::emotions());
    return PromptError(Kind::unknownEmotion, std::move(name), 0, 0, std::move(d));
}

PromptError PromptError::missingSpecialToken(std::string token) {
    std::string d = "Special token " + token + " missing from tokenizer vocabulary";
    return PromptError(Kind::missingSpecialToken, std::move(token), 0, 0, std::move(d));
}

PromptError PromptError::promptTooLong(int length, int limit) {
    return PromptError(Kind::promptTooLong, {}, length, limit,
                       "Prompt is " + std::to_string(length) + " tokens; prefill window is " + std::to_string(limit) +
                           ". Use shorter text.");
}

PromptError PromptError::invalidReference(std::string detail) {
    std::string d = "Invalid speaker reference: " + detail;
    return PromptError(Kind::invalidReference, std::move(detail), 0, 0, std::move(d));
}

// A missing key or a text of the wrong type throws from the JSON library. Negative codes pass
// here, because the codebook range is checked later in buildIds.
NeuTtsPrompt::SpeakerReference NeuTtsPrompt::SpeakerReference::decode(const std::string& json) {
    const nlohmann::json j = platform::system::JsonReader::parse(json);
    const nlohmann::json& codes = j.at("codes");
    SpeakerReference r;
    r.text = j.at("text").get<std::string>();
    if (!codes.is_array()) throw std::invalid_argument("speaker reference: \"codes\" is not an array");
    r.codes.reserve(codes.size());
    for (const auto& c : codes) {
        if (!c.is_number_integer()) throw std::invalid_argument("speaker reference: a code is not a whole number");
        // Values above INT64_MAX are stored unsigned and would wrap on conversion:
        // 9223372036854775808 would turn into a negative code.
        if (c.is_number_unsigned() && c.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            throw std::invalid_argument("speaker reference: a code is out of range");
        r.codes.push_back(c.get<std::int64_t>());
    }
    return r;
}

std::string NeuTtsPrompt::SpeakerReference::encode() const {
    nlohmann::ordered_json j;
    // ordered_json keeps insertion order, so codes is written before text. dump throws if the text
    // is not valid UTF-8.
    j["codes"] = codes;
    j["text"] = text;
    return j.dump();
}

std::int64_t NeuTtsPrompt::special(const NeuTtsBpeTokenizer& tokenizer, const std::string& token) {
    // Added tokens take precedence over the base vocabulary when both list the same string.
    if (const auto it = tokenizer.addedTokens().find(token); it != tokenizer.addedTokens().end()) return it->second;
    if (const auto it = tokenizer.vocab().find(token); it != tokenizer.vocab().end()) return it->second;
    throw PromptError::missingSpecialToken(token);
}

std::string NeuTtsPrompt::cleanText(const std::string& text) {
    std::string s = text;
    // Curly quotes have no NFKC mapping, so they are replaced by hand. NFKC then folds
    // compatibility forms, such as the "fi" ligature into two letters.
    TokenizerText::replaceAll(s, "\u2018", "'");
    TokenizerText::replaceAll(s, "\u2019", "'");
    TokenizerText::replaceAll(s, "\u201C", "\"");
    TokenizerText::replaceAll(s, "\u201D", "\"");
    return platform::system::unicode::nfkc(s);
}

std::vector<std::int64_t> NeuTtsPrompt::buildIds(const NeuTtsBpeTokenizer& tokenizer, const std::string& text,
                                                 const SpeakerReference& reference, const std::string& emotion,
                                                 int prefillLength) {
    const auto& emotions = NeuTtsConstants::emotions();
    // The match is exact, so "Happy" is refused. Checking first also keeps an arbitrary name from
    // being turned into some other marker further down: "text_prompt_end" would otherwise resolve
    // to the end marker.
    if (std::find(emotions.begin(), emotions.end(), emotion) == emotions.end())
        throw PromptError::unknownEmotion(emotion);
    const std::string r = cleanText(reference.text), t = cleanText(text);
    std::vector<std::int64_t> words;
    // Neutral has no tag: both texts are encoded as one string with a space between them. Any
    // other emotion encodes them separately and puts its tag id in between, for example
    // "<|HAPPY|>" for "happy", so the tag applies from the new text on.
    if (emotion == "neutral") {
        words = tokenizer.encode(r + " " + t);
    } else {
        const std::int64_t tag = special(tokenizer, "<|" + platform::system::unicode::toUpper(emotion) + "|>");
        words = tokenizer.encode(r);
        words.push_back(tag);
        const auto rest = tokenizer.encode(t);
        words.insert(words.end(), rest.begin(), rest.end());
    }
    const std::int64_t s0 = special(tokenizer, "<|speech_0|>");
    const std::int64_t start = special(tokenizer, "<|TEXT_PROMPT_START|>");
    const std::int64_t end = special(tokenizer, "<|TEXT_PROMPT_END|>");
    const std::int64_t speech = special(tokenizer, "<|SPEECH_GENERATION_START|>");
    std::vector<std::int64_t> ids;
    // The 3 is for the start, end and speech markers.
    ids.reserve(words.size() + reference.codes.size() + 3);
    ids.push_back(start);
    ids.insert(ids.end(), words.begin(), words.end());
    ids.push_back(end);
    ids.push_back(speech);
    // Out-of-range codes would leave the vocabulary (or int64): refused.
    for (std::int64_t c : reference.codes) {
        if (c < 0 || c >= NeuTtsConstants::codebookSize)
            throw PromptError::invalidReference("code " + std::to_string(c) + " outside 0..<" +
                                                std::to_string(NeuTtsConstants::codebookSize));
        // This relies on speech token ids being consecutive: if "<|speech_0|>" had id 1000, code 5
        // would become 1005.
        ids.push_back(s0 + c);
    }
    // A prompt of exactly prefillLength passes. With a window of 768 and 100 word ids, the 3
    // markers leave room for 665 reference codes. The clamp keeps the reported length within int.
    if (ids.size() > static_cast<std::size_t>(prefillLength))
        throw PromptError::promptTooLong(static_cast<int>(std::min<std::size_t>(ids.size(), INT32_MAX)), prefillLength);
    return ids;
}

std::vector<std::int64_t> NeuTtsPrompt::extractCodes(const NeuTtsBpeTokenizer& tokenizer,
                                                     const std::vector<std::int64_t>& ids) {
    const std::int64_t s0 = special(tokenizer, "<|speech_0|>");
    std::vector<std::int64_t> codes;
    codes.reserve(ids.size());
    for (std::int64_t g : ids) {
        const std::int64_t c = g - s0;
        // Ids outside the speech range, such as text tokens or markers, are dropped without an
        // error, so the result can be shorter than ids or empty.
        if (c >= 0 && c < NeuTtsConstants::codebookSize) codes.push_back(c);
    }
    return codes;
}

}  // namespace zuruduve
