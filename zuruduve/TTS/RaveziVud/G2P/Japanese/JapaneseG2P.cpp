/*
 * Turns Japanese text into phonemes with the assets of one folder. The constructor loads the
 * dictionary and the word list, and a failure in either one fails the construction. After that,
 * phonemize trims the text and hands it to JapaneseCutlet with the tokenizer and the list, while
 * tokens stops at the words and skips both the trimming and the empty checks.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseG2P.hpp"

#include "platform/system/KeyedHash.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

namespace zuruduve {

namespace uc = platform::system::unicode;

namespace {

std::string wordListText(const std::filesystem::path& directory) {
    std::string text = RaveziVudFiles::readWholeFile(directory / RaveziVudConstants::japaneseWordListFile);
    // Checked before parsing, because parseWordList cuts the text at scalar offsets.
    if (!uc::isValidUtf8(text))
        throw RaveziVudError::modelNotLoaded(std::string("Japanese G2P asset ") + RaveziVudConstants::japaneseWordListFile +
                                             " is not UTF-8 text");
    return text;
}

}  // namespace

JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory)
    : tokenizer_(std::make_shared<const JapaneseMecabDictionary>(directory)),
      dictionaryWords_(parseWordList(wordListText(directory))) {}

platform::system::KeyedStringSet JapaneseG2P::parseWordList(const std::string& text) {
    platform::system::KeyedStringSet entries;
    const std::vector<uc::ScalarSpan> spans = uc::scalarSpans(text);
    std::size_t lineStart = 0;
    const auto endLine = [&](std::size_t end) {
        if (end > lineStart) entries.insert(uc::trimWhitespace(std::string_view(text).substr(lineStart, end - lineStart)));
    };
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const char32_t c = spans[i].scalar;
        if (!((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029)) continue;
        // For "ab\r\ncd" the CR at 2 ends "ab", the LF at 3 is skipped and the next line starts at
        // 4.
        endLine(spans[i].offset);
        // CR LF is one line end.
        if (c == 0x0D && i + 1 < spans.size() && spans[i + 1].scalar == 0x0A) ++i;
        lineStart = spans[i].offset + spans[i].length;
    }
    // The last line may lack a line end; if the text closes with one, lineStart equals the size
    // and nothing is added.
    endLine(text.size());
    return entries;
}

std::string JapaneseG2P::phonemize(const std::string& text) {
    const std::string trimmed = uc::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) throw RaveziVudError::inputProcessingFailed("Japanese G2P received empty text.");
    std::string phonemes = JapaneseCutlet::phonemize(trimmed, tokenizer_, dictionaryWords_);
    if (phonemes.empty())
        throw RaveziVudError::inputProcessingFailed("Japanese G2P produced no phonemes for '" + text + "'.");
    return phonemes;
}

std::vector<JapaneseTokenizer::Word> JapaneseG2P::tokens(const std::string& text) const {
    return JapaneseCutlet::wordsOf(text, tokenizer_);
}

}  // namespace zuruduve
