#pragma once
// Fixed numbers and names of the Kokoro engine: output rate, token ids and
// limits the stage models are built for, the voice-pack shape, default and
// known voices, and the file and folder names of the non-English front
// ends' assets. Remote asset names equal their local names.
#include <cstdint>
#include <string>
#include <vector>

namespace zuruduve {

struct RaveziVudConstants {
    RaveziVudConstants() = delete;

    static constexpr std::int64_t sampleRate = 24000;
    static constexpr std::int32_t bosTokenId = 0;
    static constexpr std::int32_t eosTokenId = 0;
    // bos, at most maxPhonemeLength phoneme ids, eos.
    static constexpr std::int64_t maxInputTokens = 512;
    // Counted in Unicode scalars.
    static constexpr std::int64_t maxPhonemeLength = 510;
    // Row r of a voice pack styles an utterance of r + 1 phonemes.
    static constexpr std::int64_t voicePackRows = 510;
    static constexpr std::int64_t voicePackCols = 256;
    static constexpr std::int64_t maxAcousticFrames = 2000;
    static constexpr float defaultSpeed = 1.0f;

    static constexpr const char* defaultVoice = "af_heart";
    static constexpr const char* defaultVoiceMandarin = "zf_001";
    static constexpr const char* defaultVoiceJapanese = "jf_alpha";
    static constexpr const char* defaultVoiceSpanish = "ef_dora";
    static constexpr const char* defaultVoiceFrench = "ff_siwis";

    // The whole voice set of the shared "ANE" folder (54 names, Spanish and
    // French voices included).
    static const std::vector<std::string>& englishVoices();
    static const std::vector<std::string>& mandarinVoices();  // 103 names
    static const std::vector<std::string>& japaneseVoices();  // 5 names
    static const std::vector<std::string>& spanishVoices();   // 3 names
    static const std::vector<std::string>& frenchVoices();    // 1 name

    static constexpr const char* g2pSubdir = "g2p";
    static constexpr const char* g2pRemoteRepo = "Vuzudarad/kokoro-82m-coreml";
    static constexpr const char* g2pRemoteSubdir = "ANE-zh/assets";
    static constexpr const char* g2pPinyinSingleFile = "pinyin_single.bin";
    static constexpr const char* g2pPinyinSingleRemoteFile = "pinyin_single.bin";
    static constexpr const char* g2pPinyinPhrasesFile = "pinyin_phrases.bin";
    static constexpr const char* g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
    static constexpr const char* jiebaHmmStartFile = "jieba_hmm_start.bin";
    static constexpr const char* jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
    static constexpr const char* jiebaHmmTransFile = "jieba_hmm_trans.bin";
    static constexpr const char* jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
    static constexpr const char* jiebaHmmEmitFile = "jieba_hmm_emit.bin";
    static constexpr const char* jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
    static constexpr const char* g2pwSubdir = "g2pw";
    static constexpr const char* g2pwRemoteSubdir = "ANE-zh/g2pw";
    static constexpr const char* g2pwModelBundle = "g2pw.mlmodelc";
    static constexpr const char* g2pwVocabFile = "vocab.txt";
    static constexpr const char* g2pwVocabRemoteFile = "vocab.txt";
    static constexpr const char* g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
    static constexpr const char* g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
    static constexpr const char* japaneseG2PRemoteSubdir = "ANE-ja/assets";
    static constexpr const char* japaneseSystemDictionaryFile = "sys.dic";
    static constexpr const char* japaneseUnknownDictionaryFile = "unk.dic";
    static constexpr const char* japaneseCharCategoryFile = "char.bin";
    static constexpr const char* japaneseConnectionMatrixFile = "matrix.bin";
    static constexpr const char* japaneseWordListFile = "ja_words.txt";
    // Fetched and validated in this order.
    static const std::vector<std::string>& japaneseG2PFiles();
    static constexpr const char* frenchLexiconCacheFile = "fr_lexicon_cache.json";
    static constexpr const char* spanishLexiconCacheFile = "es_lexicon_cache.json";
};

static_assert(RaveziVudConstants::maxInputTokens == RaveziVudConstants::maxPhonemeLength + 2);
static_assert(RaveziVudConstants::voicePackRows == RaveziVudConstants::maxPhonemeLength);

}  // namespace zuruduve
