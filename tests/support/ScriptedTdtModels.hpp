#pragma once
// Scripted doubles of the TDT prediction network and joint, as real compiled
// models, for decoder tests:
//
//   Decoder.mlmodelc   "targets", "target_length", "h_in", "c_in"
//                      [layers, 1, 640] -> "decoder" [1, 640, 1], "h_out",
//                      "c_out". Channel 0 of "decoder" is the fed token,
//                      channel 1 the run count; "h_out" = "h_in" + 1 at
//                      element 0, so a state's hiddenState[0] counts the
//                      network runs since it was last zeroed.
//   JointDecision.mlmodelc  "encoder_step" [1, hidden, 1], "decoder_step"
//                      [1, 640, 1] -> "token_id", "token_prob", "duration"
//                      (and "top_k_ids" / "top_k_logits" [1, 1, K]). The
//                      decision is a table lookup by the frame's row
//                      (encoder value 0) and the last fed token (decoder
//                      channel 0); unset entries are blank, probability 1,
//                      duration class 1.
//
// Build an encoder output with encoderOutput(rows): frame f shows row rows[f].
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

namespace testsupport {

class ScriptedTdtModels {
public:
    struct Step {
        std::int64_t token = 0;
        float probability = 1.0f;
        std::int64_t durationClass = 1;
        std::vector<std::int64_t> topKIds;  // K entries when the joint has top-K outputs
        std::vector<float> topKLogits;
    };

    // Tokens 0 ..< blankId are real; blankId is blank. `rows` distinct frame kinds.
    ScriptedTdtModels(int blankId, int rows, int topK = 0, int encoderHidden = 4, int decoderLayers = 1);

    // The decision at frames of `row`, whatever was fed last...
    void set(int row, const Step& step);
    // ...or only after `lastToken` was fed (blankId: nothing fed yet).
    void set(int row, std::int64_t lastToken, const Step& step);

    // Writes both models into `folder` and loads them.
    void write(const std::filesystem::path& folder);
    const ml::MLModel& decoder() const { return *decoder_; }
    const ml::MLModel& joint() const { return *joint_; }

    int blankId() const { return blank_; }
    int encoderHidden() const { return hidden_; }
    int decoderLayers() const { return layers_; }

    // [1, hidden, frames]: frame f carries rows[f].
    ml::MLMultiArray encoderOutput(const std::vector<int>& rows) const;
    // Network runs recorded in a state since its arrays were last zeroed.
    static std::int64_t decoderRuns(const zuruduve::TdtDecoderState& state);

private:
    int blank_, rows_, topK_, hidden_, layers_;
    std::map<std::pair<int, std::int64_t>, Step> specific_;
    std::map<int, Step> general_;
    std::optional<ml::MLModel> decoder_, joint_;
};

}  // namespace testsupport
