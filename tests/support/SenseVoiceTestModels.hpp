#pragma once
// Tiny SenseVoice models with the real feature names, dtypes and shapes:
//
//   SenseVoicePreprocessor  "waveform" f32 [1, N] (N flexible) -> "features"
//                           [1, floor(N / 560), 560] (f32, or f16 with
//                           `featuresFp16`): frame t is samples 560t ..
//                           560t + 559 divided by 32768 (the input comes
//                           scaled by 32768), so the audio itself.
//   SenseVoiceSmall         "speech" f32 [1, B, 560] (B one of 128, 256, 512,
//                           1024, 1800), "speech_lengths", "language",
//                           "textnorm" i32 [1] -> "ctc_logits" [1, B + 4,
//                           classes] (f32, or f16 with `logitsFp16`): prompt
//                           frame 0 peaks at class `language`, frame 1 at
//                           class `textnorm`, frames 2 and 3 are blank; audio
//                           frame t scores class k with its value k.
//
// plantedAudio() makes audio whose frames decode to chosen classes, and
// vocabularyJson() pieces for the classes the tests use.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct SenseVoiceModelWriter {
    int classes = 32;
    int featureWidth = 560;  // of the preprocessor's frames
    bool featuresFp16 = false;
    bool logitsFp16 = false;
    std::string featuresName = "features";
    std::string logitsName = "ctc_logits";

    std::filesystem::path writePreprocessor(const std::filesystem::path& folder,
                                            const std::string& bundle = "SenseVoicePreprocessor.mlmodelc") const;
    // The preprocessor as a model package (f32 features).
    std::filesystem::path writePreprocessorPackage(const std::filesystem::path& folder,
                                                   const std::string& bundle = "SenseVoicePreprocessor.mlpackage") const;
    std::filesystem::path writeEncoder(const std::filesystem::path& folder,
                                       const std::string& bundle = "SenseVoiceSmall.mlmodelc") const;
    // Preprocessor, fp16 encoder and vocab.json.
    void writeAll(const std::filesystem::path& folder) const;

    // 1 "<|en|>", 2 "<|zh|>", 3 "<|ko|>", 4 "<||>", 5 "▁hello", 6 "▁world",
    // 7 "a", 9 "b", 14 "<|withitn|>", 15 "<|woitn|>".
    static std::string vocabularyJson();
    // Frame t (560 samples) holds 0.5 at offset classes[t] (silence for 0).
    static std::vector<float> plantedAudio(const std::vector<int>& frameClasses);
};

}  // namespace testsupport
