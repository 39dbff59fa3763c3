#pragma once
// A tiny g2pW polyphone model with the real contract:
//
//   "input_ids", "attention_mask", "token_type_ids" int32 [1, L],
//   "target_position" int32 [1]  ->  "logits" fp32 [1, labels]
//
// logits = targetTable[input_ids[target]] + neighbourTable[input_ids[target + 1]]
// (rows of labels scores per vocabulary id), so the score of each label
// follows the decided character and its right neighbour. Stateless.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct G2pwModelSpec {
    int length = 512;
    int vocabSize = 0;
    int labels = 0;
    std::vector<float> targetTable;     // vocabSize x labels
    std::vector<float> neighbourTable;  // vocabSize x labels
    std::string logitsName = "logits";
    std::string logitsType = "fp32";    // "fp32" or "fp16"

    // Zero tables of the given size.
    static G2pwModelSpec zeros(int vocabSize, int labels, int length = 512);
    void setTarget(int id, int label, float score) { targetTable[static_cast<std::size_t>(id * labels + label)] = score; }
    void setNeighbour(int id, int label, float score) {
        neighbourTable[static_cast<std::size_t>(id * labels + label)] = score;
    }
    std::filesystem::path write(const std::filesystem::path& path) const;
};

// A vocab.txt: [PAD], [UNK], [CLS], [SEP] (ids 0 to 3), then `tokens` one per line.
std::string g2pwVocabText(const std::vector<std::string>& tokens);

// A matching sample set over the polyphones 行 and 长 of the sample pinyin
// dictionary: vocab 行 长 好 人 (ids 4 to 7); labels ㄏㄤˊ ㄒㄧㄥˊ ㄓㄤˇ ㄔㄤˊ
// (0 to 3). The model leans to the dictionary's first readings (行 xíng,
// 长 cháng) unless 长 follows 行 (háng) or 好 follows 长 (zhǎng): "行长好"
// reads háng zhǎng.
std::string sampleG2pwVocab();
std::string samplePolyphonicChars();
G2pwModelSpec sampleG2pwModel();

}  // namespace testsupport
