#pragma once
// Tiny Supertonic3 stage models with the real bundle names, feature names,
// element types and shapes, so download -> load -> synthesize runs for real:
//
//     testsupport::Supertonic3ModelOptions o;            // 0.01 s per masked text position
//     testsupport::serveSupertonic3Repository(hub, o);    // "Vuzudarad/supertonic-3-coreml"
//     testsupport::writeSupertonic3Repository(models / "supertonic-3", o);
//
// What the stages compute:
//   DurationPredictor  "text_ids" int32 [1, 128], "text_mask" fp32 [1, 1, 128], "style_dp" fp32 [1, 8, 16]
//                      -> "duration" fp32 [1] = secondsPerPosition x masked positions (or fixedDuration)
//   TextEncoder        + "style_ttl" fp32 [1, 50, 256] -> "text_emb" fp32 [1, 256, 128] (the mask, broadcast)
//   VectorEstimator    "noisy_latent" [1, 144, P], "text_emb", "style_ttl", "latent_mask" [1, 1, P], "text_mask",
//                      "current_step", "total_step" [1] -> "denoised_latent" [1, 144, P]
//                      = noisy + mask x (1 + zeroColumnWeight x frames whose mask is 0)
//                      (P flexible for VectorEstimator.mlmodelc and VectorEstimator_int8, fixed 128/256/512 for
//                      the int4 buckets, which also carry an int4 compressed constant)
//   Vocoder            "latent" [1, 144, L] -> "wav" fp32 [1, 3072 L]: every sample of frame t is the channel
//                      mean of column t, plus vocoderFrameWeight x L
// Benchmarks set `hidden` and `layers` for realistic estimator internals.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class FakeHub;

inline const std::string kSupertonic3Repo = "Vuzudarad/supertonic-3-coreml";

struct Supertonic3ModelOptions {
    float secondsPerPosition = 0.01f;
    std::optional<float> fixedDuration;
    float zeroColumnWeight = 0;
    float vocoderFrameWeight = 0;
    std::int64_t samplesPerFrame = 3072;
    std::int64_t channels = 144;
    // Estimator internals: `layers` residual blocks (a depthwise 1-D conv of
    // kernel 7, then linear hidden -> 4 hidden -> hidden) and one attention
    // over the text embedding, width `hidden`; 0 layers for tests.
    std::int64_t hidden = 256;
    int layers = 0;
    // "tts.json" contents; none leaves the file out.
    std::optional<std::string> ttsJson = std::string(
        "{\"ae\":{\"sample_rate\":44100,\"base_chunk_size\":512},\"ttl\":{\"chunk_compress_factor\":6,\"latent_dim\":24}}");
    // "unicode_indexer.json" contents; none writes entries 0 ... 0x11FF mapping a scalar to itself.
    std::optional<std::string> indexerJson;
};

std::filesystem::path writeSupertonic3DurationPredictor(const std::filesystem::path& bundle, const Supertonic3ModelOptions& o = {});
std::filesystem::path writeSupertonic3TextEncoder(const std::filesystem::path& bundle, const Supertonic3ModelOptions& o = {});
// bucket 0: flexible frame count. int4: with a compressed constant.
std::filesystem::path writeSupertonic3VectorEstimator(const std::filesystem::path& bundle, const Supertonic3ModelOptions& o = {},
                                                      std::int64_t bucket = 0, bool int4 = false);
std::filesystem::path writeSupertonic3Vocoder(const std::filesystem::path& bundle, const Supertonic3ModelOptions& o = {});

// A voice-style file with the real shapes and values depending on `seed`.
std::string supertonic3VoiceStyleJson(int seed = 1, std::vector<std::int64_t> ttlDims = {1, 50, 256},
                                      std::vector<std::int64_t> dpDims = {1, 8, 16});
std::string supertonic3IndexerJson(std::int64_t entries = 0x1200);

// Every file of the repository: the four stages, "VectorEstimator.mlmodelc",
// "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc", the three int4
// buckets, "tts.json", "unicode_indexer.json" and "voice_styles/M1.json".
void writeSupertonic3Repository(const std::filesystem::path& repoFolder, const Supertonic3ModelOptions& o = {});
void serveSupertonic3Repository(FakeHub& hub, const Supertonic3ModelOptions& o = {});

}  // namespace testsupport
