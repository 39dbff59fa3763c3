#pragma once
// Whole-clip SenseVoice-small recognition: up to 1800 feature frames of
// 16 kHz mono audio to text by greedy CTC, with the model's "<|...|>" tags
// and the detected language. Transcriptions on one manager run one at a time.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>

#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "zuruduve/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "zuruduve/ASR/SenseVoice/SenseVoiceTranscription.hpp"

namespace zuruduve {

class SenseVoiceManager {
public:
    // The ids reach the encoder unchanged; their meaning is the model's.
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);

    // Downloads and loads the models; a manager with the default ids.
    static SenseVoiceManager load(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                  DownloadProgressHandler progressHandler = nullptr);

    std::string transcribe(const std::filesystem::path& audioURL);
    std::string transcribe(std::span<const float> audio);
    // Samples are 16 kHz mono in -1 ... 1.
    SenseVoiceTranscription transcribeDetailed(std::span<const float> audio);

    // Greedy CTC collapse: a class is kept when it is not blank and differs
    // from the previous frame's class (so a repeat across a blank is kept).
    static std::vector<int> collapse(const std::vector<int>& classes);
    // Tags, text and language of a raw decoded text.
    static SenseVoiceTranscription parseTags(const std::string& raw);

private:
    struct EncoderOutput {
        ml::MLMultiArray logits;
        std::int64_t validFrames;
    };
    ml::MLMultiArray runPreprocessor(std::span<const float> audio);
    EncoderOutput runEncoder(const ml::MLMultiArray& features);
    std::string decodeRaw(const ml::MLMultiArray& logits, std::int64_t validFrames) const;

    SenseVoiceModels models_;
    std::int32_t language_;
    std::int32_t textNorm_;
    std::mutex mutex_;
};

}  // namespace zuruduve
