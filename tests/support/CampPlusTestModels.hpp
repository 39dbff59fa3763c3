#pragma once
// Tiny CAM++ models with the real contract:
//
//   CamPlusPreprocessor  "waveform" fp32 [1, n], n flexible -> "features" fp32 [1, T, 1],
//                        T = n / 160 frames, each its samples' mean
//   CamPlusPlus          "feats" fp32 [1, T, 1], T flexible -> "embedding" fp32 [1, 192]:
//                        element 0 the mean of the features, element 1 `reference`
//
// so the normalised embedding tells the scaled input level against
// `reference`. Stateless.
#include <filesystem>
#include <string>

namespace testsupport {

struct CampPlusModelSpec {
    float reference = 16384.0f;
    std::string featuresName = "features";
    std::string embeddingName = "embedding";
    // Random weights of realistic size (benchmarks): an 80-channel
    // strided-conv front end, and a TDNN-style stack of dilated 512-channel
    // convolutions with statistics pooling to 192.
    bool realistic = false;

    std::filesystem::path writePreprocessor(const std::filesystem::path& path) const;
    std::filesystem::path writeModel(const std::filesystem::path& path) const;
    // The tiny embedding model as a package ("CamPlusPlus.mlpackage").
    std::filesystem::path writeModelPackage(const std::filesystem::path& path) const;
    // "CamPlusPreprocessor.mlmodelc" and "CamPlusPlus.mlmodelc" into `folder`.
    void write(const std::filesystem::path& folder) const;
};

}  // namespace testsupport
