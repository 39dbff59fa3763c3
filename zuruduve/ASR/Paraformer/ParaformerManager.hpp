#pragma once
// Whole-clip Mandarin recognition with Paraformer-large: preprocessor,
// encoder, CIF weights, integrate-and-fire and a one-call decoder, at most
// 512 encoder frames (about 30.7 s) per call; also as timed segments.
// Transcriptions on one manager run one at a time.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/ASR/Paraformer/ParaformerConfig.hpp"
#include "zuruduve/ASR/Paraformer/ParaformerModels.hpp"
#include "zuruduve/ASR/Paraformer/TimestampedSegment.hpp"

namespace zuruduve {

class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);
    static ParaformerManager load(ParaformerPrecision precision, DownloadProgressHandler progressHandler = nullptr);

    // 16 kHz mono samples in -1 ... 1.
    std::string transcribe(std::span<const float> audio);
    std::string transcribe(const std::filesystem::path& audioURL);
    std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);

    // Pieces of the ids joined, "▁" as a space, horizontal white space
    // trimmed; ids 0, 1, 2 and unknown ids skipped.
    static std::string joinPieces(const std::vector<int>& ids, const std::map<int, std::string>& vocabulary);

private:
    struct Pass {
        ml::MLMultiArray logits;  // empty when no token fired
        std::int64_t tokenCount = 0;
        std::vector<float> alphas;
    };
    Pass run(std::span<const float> audio);
    ml::MLMultiArray runPreprocessor(std::span<const float> audio);
    ml::MLMultiArray runEncoder(const ml::MLMultiArray& features, std::int64_t validLen, int bucket);
    std::vector<float> runCifAlphas(const ml::MLMultiArray& encOut, std::int64_t validLen);
    ml::MLMultiArray runDecoder(const std::vector<std::vector<float>>& encRows, std::int64_t validLen,
                                const std::vector<std::vector<float>>& embeds, std::int64_t tokenCount);

    ParaformerModels models_;
    std::mutex mutex_;
};

}  // namespace zuruduve
