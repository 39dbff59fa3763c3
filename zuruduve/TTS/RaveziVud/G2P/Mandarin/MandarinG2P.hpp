#pragma once
// Kokoro's Mandarin front end: text to bopomofo syllables with tone digits,
// interleaved with punctuation and with text it cannot convert. Numbers
// become Han numerals, the text is folded and segmented (custom lexicon,
// then phrases, then the jieba segmenter with single readings), polyphones
// may be decided by a g2pW model, and each stretch of syllables gets erhua
// merging and tone sandhi before encoding.
//
//     MandarinG2P g2p(dict, jieba, nullptr);
//     g2p.phonemize("你好。")  // "ㄋㄧ2ㄏㄠ3."
//
// The tables are shared and immutable; each call works on a snapshot of
// them and of the custom lexicon, so calls may run on several threads at
// once and a new lexicon applies to later calls only.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPinyinNormalizer.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPolyphoneDisambiguator.hpp"

namespace zuruduve {

class MandarinG2P {
public:
    struct Segment {
        enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };
        Kind kind = Kind::literal;
        std::vector<std::string> readings;  // pinyin
        int hanziCount = 0;                 // pinyin
        // pinyin: the characters read, so sandhi and erhua know each
        // syllable's source where the readings match them one to one.
        std::vector<std::string> chars;
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;  // syllables
        std::string text;  // punctuation, literal, bopomofoOverride

        static Segment pinyin(std::vector<std::string> readings, int hanziCount, std::vector<std::string> chars = {});
        static Segment ofSyllables(std::vector<MandarinPinyinNormalizer::Syllable> syllables);
        static Segment punctuation(std::string text);
        static Segment literal(std::string text);
        static Segment bopomofoOverride(std::string text);
        bool operator==(const Segment&) const = default;
    };
    struct PolyphoneTarget {
        std::size_t segmentIdx = 0;
        std::size_t charPos = 0;
        bool operator==(const PolyphoneTarget&) const = default;
    };
    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, std::shared_ptr<const MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<MandarinPolyphoneDisambiguator> g2pw);
    MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, MandarinCustomLexicon customLexicon);
    MandarinG2P(const MandarinG2P&) = delete;
    MandarinG2P& operator=(const MandarinG2P&) = delete;

    const MandarinPinyinDict& dict() const noexcept { return *dict_; }
    const MandarinJiebaHmm* jiebaHmm() const noexcept { return jiebaHmm_.get(); }
    bool hasG2pw() const noexcept { return g2pw_ != nullptr; }
    std::shared_ptr<const MandarinCustomLexicon> customLexicon() const;
    void setCustomLexicon(MandarinCustomLexicon lexicon);

    // Errors are RaveziVudError::inputProcessingFailed.
    std::string phonemize(std::string_view text) const;
    static std::string normalizeText(std::string_view text);
    SegmentResult segment(const std::vector<std::string>& chars) const;
    // At least one Han ideograph (or U+3007) in the text.
    static bool looksLikeHanzi(std::string_view text);

private:
    SegmentResult segmentWith(const MandarinCustomLexicon& lexicon, const std::vector<std::string>& chars) const;

    const std::shared_ptr<const MandarinPinyinDict> dict_;
    const std::shared_ptr<const MandarinJiebaHmm> jiebaHmm_;
    const std::shared_ptr<MandarinPolyphoneDisambiguator> g2pw_;
    mutable std::mutex mutex_;
    std::shared_ptr<const MandarinCustomLexicon> customLexicon_;
    AppLogger logger_;
};

}  // namespace zuruduve
