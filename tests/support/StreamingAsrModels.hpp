#pragma once
// Tiny model sets of the streaming recognisers, as real compiled models with
// the real file, feature and dtype names, for download -> load -> predict
// tests of the streaming engines.
//
// RNN-T step models (shared by every streaming engine with a prediction
// network and a joint): a scripted decision table keyed by a "row" and the
// token fed last.
//   decoder             "targets" Int32 [1, 1], "target_length" Int32 [1]
//                       (optional), "h_in"/"c_in" Float32 [layers, 1, width]
//                       -> "decoder" [1, D, U] (channel 0 of the last step
//                       carries the fed token; earlier steps carry the
//                       blank), "h_out" = "h_in" + 1 at element 0 (a count of
//                       runs on that state) with the fed token at element 1,
//                       "c_out" = "c_in" + 1.
//   joint               "encoder_step" [1, H, 1], "decoder_step" [1, D, 1]
//                       -> "token_id" Int32 [1, 1, 1]: the table at (row =
//                       encoder channel 0, last token = decoder channel 0).
//   fused               "targets", "h_in", "c_in", "encoder_step" -> "token_id",
//                       "h_out", "c_out", deciding the same way.
// Unset table entries are the blank.
//
// The end-of-utterance set (streaming_encoder, decoder, joint_decision,
// optionally decoder_joint_decision_fused, vocab.json through id 1026):
//   streaming_encoder   "audio_signal" Float32 [1, 128, F], "audio_length"
//                       Int32 [1], "pre_cache" [1, 128, P], "cache_last_channel"
//                       [17, 1, 70, 512], "cache_last_time" [17, 1, 512, 8],
//                       "cache_last_channel_len" Int32 [1]
//                       -> "encoded_output" [1, H, validOutputLen + extra]
//                       and the four "new_..." caches = input + 1.
//   Encoder frame t of a chunk reads mel frame t × (shift / validOutputLen /
//   160): channel 0 is its row, ⌊argmax over the 128 bands / 8⌋ (silence:
//   row 0), channel 1 the chunk count the length cache shows. A short tone
//   (toneFrequency(row)) at the frame's first sample plants the row, so
//   "slot" n of the stream (encoder frame n × frameDurationMs) is heard at
//   sample n × shift / validOutputLen: eouAudio() builds such audio.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"

namespace testsupport {

class RnntStepScript {
public:
    explicit RnntStepScript(int blankId = 1026, int rows = 16) : blank_(blankId), rows_(rows) {}
    // The decision at frames of `row`, whatever was fed last...
    RnntStepScript& set(int row, int token);
    // ...or only after `lastToken` was fed (the blank: nothing fed yet).
    RnntStepScript& set(int row, int lastToken, int token);

    int blankId() const noexcept { return blank_; }
    int rows() const noexcept { return rows_; }
    // rows × (blank + 1) tokens, row-major.
    std::vector<std::int32_t> table() const;

private:
    int blank_, rows_;
    std::map<int, int> general_;
    std::map<std::pair<int, int>, int> specific_;
};

struct RnntStepModelSpec {
    int encoderHidden = 4;  // H of "encoder_step"
    int decoderWidth = 640;  // D of "decoder"
    int decoderSteps = 1;    // U of "decoder"
    std::vector<std::int64_t> stateShape{1, 1, 640};
    bool targetLength = true;  // the decoder takes "target_length"
    // Feature names of the decoder (the Nemotron models: "token",
    // "token_length", "decoder_out").
    std::string tokenInput = "targets";
    std::string tokenLengthInput = "target_length";
    std::string decoderOutput = "decoder";
};

class StreamingAsrModels {
public:
    static std::filesystem::path writeDecoder(const std::filesystem::path& folder, const RnntStepModelSpec& spec,
                                              const RnntStepScript& script);
    static std::filesystem::path writeJoint(const std::filesystem::path& folder, const RnntStepModelSpec& spec,
                                            const RnntStepScript& script);
    // The decoder's "h_out" and "c_out" (above) from "h_in", "c_in" and the
    // fed token as [1, 1, 1] fp32, for other step models of the same kind.
    static std::pair<MilValue, MilValue> stateOutputs(ModelWriter& w, const MilValue& h, const MilValue& c,
                                                      const MilValue& token, const RnntStepModelSpec& spec);
    // "token_id" Int32 [1, 1, 1]: the script's decision at (row, last token),
    // both [1] fp32.
    static MilValue scriptedTokenId(ModelWriter& w, const MilValue& row, const MilValue& last,
                                    const RnntStepScript& script);
    // Element 0 of `x` (`width` elements, fp32) as [1].
    static MilValue firstChannel(ModelWriter& w, const MilValue& x, std::int64_t width);
    static std::filesystem::path writeFusedDecoderJoint(const std::filesystem::path& folder,
                                                        const RnntStepModelSpec& spec, const RnntStepScript& script);
    // {"0": piece, ...} for ids 0 ..< count, with `pieces` in place of the
    // default "▁w<id>", ids in `omit` left out.
    static void writeVocabulary(const std::filesystem::path& file, int count,
                                const std::map<int, std::string>& pieces = {}, const std::vector<int>& omit = {});

    // ---- The end-of-utterance set ------------------------------------------
    static constexpr int eouId = 1024;
    static constexpr int blankId = 1026;
    static constexpr int melRowBands = 8;  // mel bands per row

    struct EouOptions {
        zuruduve::StreamingChunkSize chunkSize = zuruduve::StreamingChunkSize::ms160;
        RnntStepScript script{};
        RnntStepModelSpec spec{};
        int extraFrames = 1;          // encoder frames beyond validOutputLen
        bool encodedOutput = true;    // false: the encoder lacks "encoded_output"
        bool fused = false;           // also write the fused model
        std::map<int, std::string> pieces;  // beyond the defaults (1024 "<EOU>", 1026 "<blank>")
        std::vector<int> omitPieces;
    };
    // Writes the set into `folder` (created); returns it.
    static std::filesystem::path writeEouSet(const std::filesystem::path& folder, const EouOptions& options);
    static std::filesystem::path writeEouEncoder(const std::filesystem::path& folder, const EouOptions& options);
    // Puts every file of a written set on the hub under the chunk size's
    // repository and subfolder.
    static void publishEouSet(FakeHub& hub, zuruduve::StreamingChunkSize chunkSize,
                              const std::filesystem::path& folder);
    // Every file of `folder` on the hub under the repository and its subfolder.
    static void publishFolder(FakeHub& hub, zuruduve::Repo repo, const std::filesystem::path& folder);

    // A tone whose mel argmax falls in row `row`'s bands (1 ... 15).
    static double toneFrequency(int row);
    // Samples holding `rows[n]` at slot n (row 0: silence), `totalSamples`
    // long (at least the planted slots).
    static std::vector<float> eouAudio(zuruduve::StreamingChunkSize chunkSize, const std::vector<int>& rows,
                                       std::int64_t totalSamples = 0);
    static std::int64_t slotSamples(zuruduve::StreamingChunkSize chunkSize);
};

}  // namespace testsupport
