#pragma once
// A Parakeet-style joint network as a compiled model, with random weights
// and a reference evaluation: "encoder_step" [1, H, 1] and "decoder_step"
// [1, 640, 1] go through two linear layers, add and relu into token logits
// (V, blank included) and duration logits; "token_id" is their argmax (cast
// to int32), "token_prob" the softmax at it (gathered), "duration" the
// duration argmax, all [1, 1, 1]; "top_k_ids" / "top_k_logits" [1, 1, K]
// come from topk.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace testsupport {

class JointModelWriter {
public:
    enum class Variant {
        full,
        noTopK,      // no top-K outputs
        idsOnly,     // "top_k_ids" without "top_k_logits"
        halfLogits,  // "top_k_logits" as Float16
        noDuration,  // no "duration" output
        shortLogits, // "top_k_logits" one entry shorter than "top_k_ids"
        halfProbability,  // "token_prob" as Float16
    };

    struct Decision {
        std::int64_t token = 0;
        float probability = 0;
        std::int64_t durationBin = 0;
        std::vector<std::int64_t> topKIds;  // best first; ties keep the lower id first
        std::vector<float> topKLogits;
    };

    JointModelWriter(int encoderHidden, int jointHidden, int vocabulary, int durations = 5, int topK = 3,
                     unsigned seed = 21);

    std::filesystem::path write(const std::filesystem::path& folder, Variant variant = Variant::full) const;
    // What the model decides for one encoder frame (H values) and decoder step (640 values).
    Decision expected(const float* encoderFrame, const float* decoderStep) const;

    int encoderHidden() const { return h_; }
    int vocabulary() const { return v_; }
    static constexpr int decoderHidden = 640;

private:
    int h_, j_, v_, dur_, k_;
    std::vector<float> we_, be_, wd_, bd_, wt_, bt_, wu_, bu_;
};

}  // namespace testsupport
