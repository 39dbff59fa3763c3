/*
 * Encodes pinyin dictionaries and segmentation tables into the binary files a Mandarin front end
 * loads, and supplies small sample data for them. Singles and phrases differ in how a record's key
 * is written but share one encoding for the readings. Records follow each other without a header
 * or separator, so every length must be exact for the next record to be found.
 */
#include "tests/support/MandarinG2PFiles.hpp"

#include <stdexcept>

#include "tests/support/TempDirectory.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Writes a count byte, then a length byte and the text for each reading: {"de"} becomes 1, 2, "d",
// "e". Lengths count UTF-8 bytes, so an accented letter takes more than one.
void putReadings(std::string& out, const std::vector<std::string>& readings) {
    // The count has a single byte; a larger one would wrap and misalign the records after it.
    if (readings.size() > 255) throw std::invalid_argument("more than 255 readings");
    out.push_back(static_cast<char>(readings.size()));
    for (const auto& r : readings) {
        if (r.size() > 255) throw std::invalid_argument("reading longer than 255 bytes");
        out.push_back(static_cast<char>(r.size()));
        out += r;
    }
}

}  // namespace

std::string pinyinSinglesBytes(const PinyinSingles& records) {
    std::string out;
    for (const auto& [cp, readings] : records) {
        // Four bytes, lowest first: 0x7684 is written as 84 76 00 00.
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((cp >> (8 * k)) & 0xFF));
        putReadings(out, readings);
    }
    return out;
}

std::string pinyinPhrasesBytes(const PinyinPhrases& records) {
    std::string out;
    for (const auto& [phrase, readings] : records) {
        if (phrase.size() > 0xFFFF) throw std::invalid_argument("phrase longer than 65535 bytes");
        // Two length bytes, lowest first: "你好" takes 6 bytes in UTF-8, giving 06 00.
        out.push_back(static_cast<char>(phrase.size() & 0xFF));
        out.push_back(static_cast<char>(phrase.size() >> 8));
        out += phrase;
        putReadings(out, readings);
    }
    return out;
}

zuruduve::MandarinJiebaHmmTables jiebaTables(const zuruduve::MandarinJiebaHmmTables::Emit& emit) {
    using Row = zuruduve::MandarinJiebaHmmTables::Row;
    // Marks a forbidden step: so low that a path using it loses to one made of allowed steps.
    const double no = -3.14e100;
    const Row start = {-0.7, no, no, -0.7};
    // from begin: middle or end; middle: middle or end; end: begin or single; single: begin or single.
    const std::array<Row, 4> trans = {Row{no, -0.7, -0.7, no}, Row{no, -0.7, -0.7, no}, Row{-0.7, no, no, -0.7},
                                      Row{-0.7, no, no, -0.7}};
    // Every allowed start and step scores the same -0.7, so among allowed paths of equal length
    // the emission scores decide.
    return zuruduve::MandarinJiebaHmmTables(start, trans, emit);
}

void writeMandarinG2PFiles(const fs::path& folder, const PinyinSingles& singles, const PinyinPhrases& phrases,
                           const zuruduve::MandarinJiebaHmmTables* jieba) {
    writeFile(folder / "pinyin_single.bin", pinyinSinglesBytes(singles));
    writeFile(folder / "pinyin_phrases.bin", pinyinPhrasesBytes(phrases));
    // Without tables the three jieba files are not written, and any already in the folder stay.
    if (jieba != nullptr) {
        const auto e = jieba->encoded();
        writeFile(folder / "jieba_hmm_start.bin", e.start);
        writeFile(folder / "jieba_hmm_trans.bin", e.trans);
        writeFile(folder / "jieba_hmm_emit.bin", e.emit);
    }
}

// Some characters list several readings, such as 分 with "fēn" before "fèn", so the order within a
// record matters to lookups that take the first.
PinyinSingles sampleSingles() {
    return {
        {0x96F6, {"líng"}}, {0x4E00, {"yī"}},  {0x4E8C, {"èr"}},  {0x4E09, {"sān"}},  {0x56DB, {"sì"}},
        {0x4E94, {"wǔ"}},   {0x516D, {"liù"}}, {0x4E03, {"qī"}},  {0x516B, {"bā"}},   {0x4E5D, {"jiǔ"}},
        {0x5341, {"shí"}},  {0x767E, {"bǎi"}}, {0x5343, {"qiān"}}, {0x4E07, {"wàn"}}, {0x4EBF, {"yì"}},
        {0x70B9, {"diǎn"}}, {0x4F60, {"nǐ"}},  {0x597D, {"hǎo", "hào"}}, {0x6211, {"wǒ"}}, {0x5F88, {"hěn"}},
        {0x4E0D, {"bù"}},   {0x662F, {"shì"}}, {0x884C, {"xíng", "háng"}}, {0x957F, {"cháng", "zhǎng"}},
        {0x513F, {"ér"}},   {0x82B1, {"huā"}}, {0x800C, {"ér"}},  {0x533B, {"yī"}},   {0x751F, {"shēng"}},
        {0x9662, {"yuàn"}}, {0x90E8, {"bù"}},  {0x5206, {"fēn", "fèn"}}, {0x5929, {"tiān"}}, {0x4E2A, {"gè"}},
        {0x5E74, {"nián"}}, {0x6708, {"yuè"}}, {0x65E5, {"rì"}},  {0x4EBA, {"rén"}},  {0x4E2D, {"zhōng"}},
        {0x56FD, {"guó"}},  {0x7684, {"de"}}, {0x7136, {"rán"}},
    };
}

// 部分 reads 分 as "fèn", its second single reading, which tells a phrase lookup from a character
// one. 中国 is a prefix of 中国人, so longest matching can be tested, and 定 has a reading just through
// 一定.
PinyinPhrases samplePhrases() {
    return {
        {"你好", {"nǐ", "hǎo"}}, {"医生", {"yī", "shēng"}}, {"医院", {"yī", "yuàn"}}, {"部分", {"bù", "fèn"}},
        {"中国人", {"zhōng", "guó", "rén"}}, {"中国", {"zhōng", "guó"}}, {"一定", {"yī", "dìng"}},
    };
}

}  // namespace testsupport
