#pragma once
// Tiny FSMN voice-activity models with the real feature names and shapes:
//
//   FsmnVadPreprocessor  "waveform" [1, n] (n flexible) -> "features"
//                        [1, floor(n / frameSamples), 400]: every value of
//                        frame t is the mean square of its samples divided by
//                        32768^2 (the input is scaled by 32768), so the
//                        frame's energy on the [-1, 1] scale.
//   FsmnVad              "feats" [1, B, 400], B one of 512, 1024, 2048, 3072
//                        -> "scores" [1, B, 2]: class 0 = sigmoid(gain *
//                        (level - max over the frame's values)), the silence
//                        probability; class 1 = 1 - class 0.
//
// With the defaults a frame of amplitude 0.5 scores ~0 (speech) and silence
// ~1; a frame whose energy equals `level` scores 0.5.
#include <filesystem>
#include <string>

namespace testsupport {

struct FsmnModelWriter {
    int frameSamples = 160;
    float gain = 1000.0f;
    float level = 0.01f;
    std::string featuresName = "features";
    std::string scoresName = "scores";

    std::filesystem::path writePreprocessor(const std::filesystem::path& folder,
                                            const std::string& bundle = "FsmnVadPreprocessor.mlmodelc") const;
    std::filesystem::path writeScorer(const std::filesystem::path& folder,
                                      const std::string& bundle = "FsmnVad.mlmodelc") const;
    // The scorer as a model package ("FsmnVad.mlpackage").
    std::filesystem::path writeScorerPackage(const std::filesystem::path& folder,
                                             const std::string& bundle = "FsmnVad.mlpackage") const;
    // Both compiled models into `folder`.
    void writeAll(const std::filesystem::path& folder) const;

    // The silence probability the scorer gives a frame of this energy (mean square).
    float silenceProbability(double energy) const;
};

}  // namespace testsupport
