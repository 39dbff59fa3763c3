#pragma once
// The tiny offline diarizer models, written once per test program and
// loaded straight from disk, for the tests that do not exercise the hub.
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "tests/support/OfflineDiarizerTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

namespace offlinetest {

inline const std::filesystem::path& tinyModelFolder() {
    static testsupport::TempDirectory dir("zuruduve-offline-models");
    static const bool written = [] {
        testsupport::OfflineDiarizerModelSet().write(dir.path());
        return true;
    }();
    (void)written;
    return dir.path();
}

inline const zuruduve::OfflineDiarizerModels& tinyModels() {
    static const zuruduve::OfflineDiarizerModels models = [] {
        const auto& f = tinyModelFolder();
        return zuruduve::OfflineDiarizerModels{ml::MLModel::load(f / "Segmentation.mlmodelc"),
                                               ml::MLModel::load(f / "FBank.mlmodelc"),
                                               ml::MLModel::load(f / "Embedding.mlmodelc"),
                                               ml::MLModel::load(f / "PldaRho.mlmodelc"),
                                               std::vector<double>(128, 1.0),
                                               0.25};
    }();
    return models;
}

}  // namespace offlinetest
