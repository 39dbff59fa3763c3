#pragma once
// Writers of the Mandarin front end's binary tables in their file formats,
// for tests and benchmarks: "pinyin_single.bin" and "pinyin_phrases.bin"
// records (code point or phrase, reading count, length-prefixed readings), and
// the three jieba HMM files through MandarinJiebaHmmTables::encoded().
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

namespace testsupport {

using PinyinSingles = std::vector<std::pair<std::uint32_t, std::vector<std::string>>>;
using PinyinPhrases = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Records in the order given (later records for the same key win on reading).
std::string pinyinSinglesBytes(const PinyinSingles& records);
std::string pinyinPhrasesBytes(const PinyinPhrases& records);

// A small jieba table set: the given emission rows over neutral start and
// transition values (every allowed move equally likely).
zuruduve::MandarinJiebaHmmTables jiebaTables(const zuruduve::MandarinJiebaHmmTables::Emit& emit = {});

// "pinyin_single.bin" and "pinyin_phrases.bin" into `folder`, and, when given,
// the three jieba files.
void writeMandarinG2PFiles(const std::filesystem::path& folder, const PinyinSingles& singles,
                           const PinyinPhrases& phrases, const zuruduve::MandarinJiebaHmmTables* jieba = nullptr);

// A small everyday dictionary: the digits, 十 百 千 万 亿 零 点, and a few common
// characters and phrases (你好, 医生, 医院, 部分, 一定, 中国人 ...), with the polyphones
// 行 (xíng, háng) and 长 (cháng, zhǎng).
PinyinSingles sampleSingles();
PinyinPhrases samplePhrases();

}  // namespace testsupport
