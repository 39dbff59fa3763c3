#pragma once
// Tiny Inflect repositories with the real bundle names, feature names, element
// types and fixed shapes, so the download -> load -> predict path runs for
// real:
//
//     testsupport::InflectModelOptions o;              // every id 2 frames
//     o.frames[0] = 0;                                 // the blank takes none
//     testsupport::serveInflectRepository(hub, InflectVariant::micro, o);   // "micro/..." on a FakeHub
//
// What the models compute (C = 192 for micro, 128 for nano, or `channels`):
//   encoder.mlmodelc   "tokens" int32 [1, 512], "x_mask" fp32 [1, 1, 512] ->
//                      "m_p", "logs_p" fp32 [1, C, 512] (per-id tables, masked),
//                      "logw" fp32 [1, 1, 512] = ln(frames - 0.5) of each id, so
//                      ceil(exp(logw)) is exactly the frame count (0 frames: a
//                      logw whose exp is 0; NaN and infinities stored as given)
//   synthesizer_fF     "z_p" fp32 [1, C, F], "y_mask" fp32 [1, 1, F] ->
//                      "audio" fp32 [1, 256 F]: each frame's channel mean of
//                      z_p repeated 256 times; with echoMask, the frame's mask
//                      value times (sum of the mask) / 1000 instead.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zuruduve/TTS/Inflect/InflectVariant.hpp"

namespace testsupport {

class FakeHub;

struct InflectModelOptions {
    int channels = 0;  // 0: the variant's prior channels
    // Frames of an id not listed in `frames`.
    float defaultFrames = 2.0f;
    std::map<std::int32_t, float> frames;
    bool echoMask = false;
    // The synthesizer's output name and element type ("fp32", "fp16", "int32").
    std::string audioName = "audio";
    std::string audioType = "fp32";
    // Buckets written (empty: all eight).
    std::vector<int> buckets;
};

// The prior tables of the encoder: mean and log standard deviation of id at channel c.
float inflectPriorMean(std::int32_t id, int channel);
float inflectPriorLogStd(std::int32_t id, int channel);

std::filesystem::path writeInflectEncoder(const std::filesystem::path& bundle, int channels,
                                          const InflectModelOptions& options = {});
std::filesystem::path writeInflectSynthesizer(const std::filesystem::path& bundle, int channels, int frames,
                                              const InflectModelOptions& options = {});
// The nine bundles into a variant folder.
void writeInflectRepository(const std::filesystem::path& variantFolder, zuruduve::InflectVariant variant,
                            const InflectModelOptions& options = {});
// The same under "micro/" or "nano/" of "Vuzudarad/inflect-v2-coreml".
void serveInflectRepository(FakeHub& hub, zuruduve::InflectVariant variant, const InflectModelOptions& options = {});

}  // namespace testsupport
