#pragma once
// Tiny StyleTTS2 stage models with the real bundle names, feature names and
// element types and flexible token, frame and mel axes, so the store ->
// pipeline path runs for real. What they compute (ids below 256):
//   text_encoder  -> [1, Ct, N] from an id embedding
//   bert_fp16*    fixed T -> "bert_dur" [1, T, Cb], "d_en" [1, Cd, T], where
//                 d_en of an id is +40 in its first duration(id) channels and
//                 -40 in the others, so the duration logits give it exactly
//   ref_encoder   "mel" [1, 1, 80, frames] -> [1, 256] from the band means
//   sampler*      -> [1, 256]: "noise_init" echoed
//   duration_predictor -> "d" [1, N, Cp], "logits" [1, N, Cd] (d_en transposed)
//   fused_f0n_har_source -> "F0_pred", "N_pred" [1, 2F], "har_source" [1, 1, 300F]
//   decoder_pre   -> [1, 512, 2F]; decoder_upsample -> fp16 [1, 300F], shifted
//                 by the mean of "ref" so the style (and the noise) is heard
// so a chunk of ids yields 300 * (sum of durations) - 50 samples.
#include <cstdint>
#include <filesystem>
#include <map>

namespace testsupport {

class FakeHub;

struct StyleTTS2ModelOptions {
    int textChannels = 8;    // Ct
    int bertChannels = 8;    // Cb
    int durationBins = 4;    // Cd: also the longest duration
    int prosodyChannels = 6; // Cp
    int defaultDuration = 2;
    std::map<std::int32_t, int> durations;
    // Wrong models: a third BERT output, and logits of rank 2.
    bool threeOutputBert = false;
    bool rank2Logits = false;
    // Above 0: the upsampler keeps only its first audioLimit samples.
    int audioLimit = 0;
};

// The eight default bundles and the six bucket bundles into `folder`.
void writeStyleTTS2Models(const std::filesystem::path& folder, const StyleTTS2ModelOptions& options = {});
// The same under "iteration_3/compiled/" of "Vuzudarad/StyleTTS-2-coreml".
void serveStyleTTS2Models(FakeHub& hub, const StyleTTS2ModelOptions& options = {});

}  // namespace testsupport
