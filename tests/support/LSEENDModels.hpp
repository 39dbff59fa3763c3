#pragma once
// Stateful LS-EEND models with the real contract:
//
//   "features" fp32 [1, melFrames, nMels], "valid_mask" fp32 [chunkSize],
//   "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv",
//   "dec_scale" (the six state tensors of the metadata's shapes)
//   -> "probs" fp32 [1, chunkSize, maxSpeakers] and the six "*_new" states.
//
// The tiny recipe: output frame f is the sigmoid of a linear map of its
// `subsampling` core mel frames (the frames after the left context: slot s
// gets biases[s] + energyWeight x the frames' mean normalised log-mel, plus
// random weights of `weightScale`) plus `stateWeight` x the mean of
// "enc_scale", so the state shows in the probabilities. With the defaults
// slots 0 and 1 speak alike wherever there is sound and fall silent in
// silence (far below the running mean); slot 2 never speaks. every "*_new" is 0.5 x its state + the mean of "features",
// so every step visibly advances the state. The "config" metadata is the
// JSON of `metadata` in snake case.
//
// The benchmark recipe (layers > 0) has the shape of the published models:
// a spliced-window projection to nUnits, encLayers attention and
// feed-forward layers at nUnits, decLayers layers over maxNspks attractor
// rows and a sigmoid head, with random weights; each layer writes its
// retention state (decayed key-value outer products).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/Diarizer/LSEEND/LSEENDMetadata.hpp"

namespace testsupport {

struct LSEENDModelWriter {
    // chunk 4, 0.02 s frames, 3 speakers, 8 kHz, maxNspks 4, hop 80, window
    // 200, 8 bands, context 3, subsampling 2, convDelay 2, 8 units, 2 heads,
    // one encoder and one decoder layer, kernel 3.
    zuruduve::LSEENDMetadata metadata = tinyMetadata();
    std::vector<float> biases = {3.0f, 3.0f, -30.0f};  // one per speaker slot
    float energyWeight = 1.0f;
    float weightScale = 0.0f;
    float stateWeight = 1.0f;
    unsigned seed = 5;
    int layers = 0;  // > 0: the benchmark recipe (encNLayers / decNLayers of the metadata)
    // The tiny recipe's "probs" and "*_new" outputs declared Float16.
    bool float16Outputs = false;
    // The "config" entry as written: absent, or any text in place of the JSON.
    bool omitConfig = false;
    std::optional<std::string> configText;

    static zuruduve::LSEENDMetadata tinyMetadata();
    // The snake-case JSON the published models carry.
    static std::string snakeCaseJson(const zuruduve::LSEENDMetadata& m);
    // The published width at a step of `chunkSize` 100 ms frames: 8 kHz,
    // 23 bands, context 7, subsampling 10, 256 units, 4 heads, 4 encoder and
    // 2 decoder layers, 4 slots.
    static LSEENDModelWriter realisticWidth(std::int64_t chunkSize);

    std::filesystem::path write(const std::filesystem::path& folder) const;
};

inline constexpr const char* kLSEENDRepo = "Vuzudarad/ls-eend-coreml";
inline constexpr const char* kLSEENDPath = "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc";

class FakeHub;
// Writes the model and serves every file of it under `path` of the LS-EEND repository.
void serveLSEENDModel(FakeHub& hub, const LSEENDModelWriter& writer, const std::filesystem::path& scratch,
                      const std::string& path = kLSEENDPath);

}  // namespace testsupport
