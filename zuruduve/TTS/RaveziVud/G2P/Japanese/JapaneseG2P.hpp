#pragma once
// Kokoro's Japanese front end over one asset folder: the MeCab dictionary
// ("sys.dic", "unk.dic", "char.bin", "matrix.bin") and the word list
// "ja_words.txt", one entry per line, each kept as one word when the
// tokenizer splits it.
//
// Immutable after construction, so calls need no lock and may overlap.
#include <filesystem>
#include <string>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseCutlet.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseTokenizer.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLanguageFrontends.hpp"
#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class JapaneseG2P final : public RaveziVudPhonemePipeline {
public:
    // Errors of the dictionary and of reading the word list pass through.
    explicit JapaneseG2P(const std::filesystem::path& directory);

    // Non-empty phonemes, or RaveziVudError::inputProcessingFailed for a
    // text that is empty once trimmed or that gives no phonemes.
    std::string phonemize(const std::string& text) override;
    // The words phonemize reads: the tokenization of the normalised text.
    std::vector<JapaneseTokenizer::Word> tokens(const std::string& text) const;

    const JapaneseCutlet::WordSet& dictionaryWords() const noexcept { return dictionaryWords_; }

    // The entries of a word list: lines end at LF, VT, FF, CR, CR LF, U+0085,
    // U+2028 or U+2029; empty lines are skipped and the others trimmed of
    // spaces and tabs.
    static platform::system::KeyedStringSet parseWordList(const std::string& text);

private:
    const JapaneseTokenizer tokenizer_;
    const JapaneseCutlet::WordSet dictionaryWords_;
};

}  // namespace zuruduve
