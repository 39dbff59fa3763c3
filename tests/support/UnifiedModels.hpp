#pragma once
// Tiny unified Parakeet model sets with the real file, feature and dtype
// names, for download -> load -> predict tests of the unified recognisers.
//
//   streaming / offline encoder  "mel" Float32 [1, 128, T], "mel_length"
//                       Int32 [1] -> "encoder" Float32 [1, H, E] whose frame t
//                       carries the marker t in channel 0, "encoder_length"
//                       Int32 [1] = ⌈mel_length / 8⌉ capped at E.
//   decoder             "targets" Int32 [1, 1], "target_length" Int32 [1],
//                       "h_in"/"c_in" [2, 1, 640] -> "decoder" carrying the
//                       fed token in channel 0, "h_out", "c_out"
//                       (StreamingAsrModels::writeDecoder).
//   joint               "encoder_step" [1, H, 1], "decoder_step" [1, D, 1]
//                       -> "token_id" Int32: the frame's marker unless it was
//                       fed last (then the blank), so each decoded frame
//                       yields exactly one token; "token_prob" = marker / 1000.
// Fixed shapes, no state. vocab.json holds ids 0 ... 1024 (1024 the blank).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/FakeHub.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace testsupport {

struct UnifiedJointOptions {
    bool tokenProb = true;
    bool neverBlank = false;    // the marker even when it was fed last
    std::optional<int> failAt;  // the prediction fails on this marker
    bool floatTokenId = false;  // "token_id" as fp32, the value uncast
};

class UnifiedModels {
public:
    static constexpr int blankId = 1024;
    static constexpr int encoderHidden = 4;
    static constexpr int decoderWidth = 4;

    using JointOptions = UnifiedJointOptions;

    // Streaming window frames: T mel frames, E encoder frames of the configuration.
    static std::int64_t streamingMelFrames(const zuruduve::UnifiedConfig& config);
    static std::int64_t streamingEncoderFrames(const zuruduve::UnifiedConfig& config);

    // `floatLength`: "encoder_length" is that fp32 value instead.
    static std::filesystem::path writeEncoder(const std::filesystem::path& file, std::int64_t melFrames,
                                              std::int64_t encoderFrames, std::optional<float> floatLength = {});
    static std::filesystem::path writeDecoder(const std::filesystem::path& file);
    static std::filesystem::path writeJoint(const std::filesystem::path& file, const JointOptions& options = {});
    // Streaming encoder (int8 name), decoder, joint, vocab.json and metadata.json.
    static std::filesystem::path writeStreamingSet(const std::filesystem::path& folder,
                                                   const zuruduve::UnifiedConfig& config,
                                                   const JointOptions& joint = {});
    // Offline int8 encoder ([1, 128, 1501] -> [1, H, 188]), decoder, joint,
    // vocab.json and metadata.json.
    static std::filesystem::path writeOfflineSet(const std::filesystem::path& folder);
    // Every file of `folder` on the hub under the unified repository.
    static void publish(FakeHub& hub, const std::filesystem::path& folder);
};

}  // namespace testsupport
