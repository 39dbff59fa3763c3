#pragma once
// Pieces both multilingual loaders share: the per-model and shared loads
// of StreamingNemotronMultilingualAsrManager build a model set aside with
// these and install it whole, and attach the same per-stream parts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamState.hpp"

namespace zuruduve {

class NemotronMultilingualModelLoading {
public:
    // The models of one variant folder, as a load finds them.
    struct Models {
        std::optional<ml::MLModel> encoder, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj,
            jointNoEncProjBatched;
    };

    // The batch width of a batched joint: the second dimension of its
    // "encoder_proj" multi-array input, when it has two or more and it is
    // at least 1.
    static std::optional<std::int64_t> batchedJointWidth(const ml::MLModel& batched);
    // The encoder keeps its caches in model state (and the platform offers it).
    static bool encoderIsStateful(const ml::MLModel& encoder);
    // Config ids the stream keeps as 32-bit values; throws when they do not fit.
    static void requireThirtyTwoBitIds(const NemotronMultilingualStreamingConfig& config);

    // Compiles `package` into a fresh folder of its own (mode 0700) below the
    // system's temporary folder and returns the compiled model's path there.
    static std::filesystem::path compileIntoPrivateFolder(const std::filesystem::path& package);
    // Removes the private folder of a path compileIntoPrivateFolder made;
    // any other path is left alone. Loaded models keep working: their
    // weights stay mapped.
    static void removePrivateFolder(const std::filesystem::path& compiled) noexcept;
    // Compiles into a private folder, loads and removes the folder.
    static ml::MLModel loadCompiledPrivately(const std::filesystem::path& package,
                                             const ml::MLModelConfiguration& configuration);

    // Installs the models, configuration and tokenizer (under the caller's
    // state mutex), with fresh mel front ends. A stateless encoder leaves
    // no state behind.
    static void install(NemotronMultilingualStreamState& state, const NemotronMultilingualStreamingConfig& config,
                        const Models& models, std::optional<ml::MLState> encoderState, std::int64_t batchedK,
                        std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer);
    // The seven prediction-option sets and the four reusable input arrays.
    static void prepareStreamBuffers(NemotronMultilingualStreamState& state);
};

}  // namespace zuruduve
