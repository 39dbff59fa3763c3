#pragma once
// The tiny chunked diarizer models, written once per test program and loaded
// straight from disk, for the tests that do not exercise the hub; and a
// probe embedding model that shows what it was fed.
#include <filesystem>

#include "platform/ml/MLModel.hpp"
#include "tests/support/ChunkedDiarizerTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/Core/DiarizerModels.hpp"

namespace chunkedtest {

inline const std::filesystem::path& tinyModelFolder() {
    static testsupport::TempDirectory dir("zuruduve-chunked-models");
    static const bool written = [] {
        testsupport::ChunkedDiarizerModelSet().write(dir.path());
        return true;
    }();
    (void)written;
    return dir.path();
}

inline zuruduve::DiarizerModels tinyModels() {
    static const zuruduve::DiarizerModels models =
        zuruduve::DiarizerModels::load(tinyModelFolder() / "pyannote_segmentation.mlmodelc",
                                       tinyModelFolder() / "wespeaker_v2.mlmodelc");
    return models;
}

// 1.6875 s per 100 frames.
constexpr float quietAmplitude = 0.1f;
constexpr float loudAmplitude = 0.5f;

}  // namespace chunkedtest
