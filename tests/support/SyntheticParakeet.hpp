#pragma once
// A synthetic Parakeet TDT model set whose audio "says" chosen tokens at
// chosen encoder frames. The four models carry the real file names, feature
// names, shapes and data types of their generation, so the recogniser runs
// them exactly as it runs downloaded ones:
//
//   Preprocessor  "audio_signal" Float32 [1, 240000], "audio_length" Int32 [1]
//                 -> "mel" Float32 [1, 128, 1501], "mel_length" Int32 [1]
//                 (tdtCtc110m: -> "encoder" [1, 512, 188], "encoder_length")
//   Encoder       "mel", "mel_length" -> "encoder" Float32 [1, 1024, 188],
//                 "encoder_length" Int32 [1]
//   Decoder       "targets" Int32 [1, 1], "target_length" Int32 [1],
//                 "h_in", "c_in" Float32 [layers, 1, 640]
//                 -> "decoder" Float32 [1, 640, 1], "h_out", "c_out"
//                 (a real LSTM of width 640 with random weights)
//   Joint         "encoder_step" Float32 [1, hidden, 1], "decoder_step"
//                 Float32 [1, 640, 1] -> "token_id" Int32 [1, 1, 1],
//                 "token_prob" Float32 [1, 1, 1], "duration" Int32 [1, 1, 1]
//                 (v3 family also "top_k_ids" Int32 / "top_k_logits" Float32 [1, 1, 2])
//   plus the vocabulary file (ids 0 ..< blank).
//
// The code. Each encoder frame is 1280 samples = 8 hops of 160. The
// preprocessor's mel frame j is the RMS of hop j (masked beyond
// "audio_length"); the encoder reads the 8 hop RMS values of a frame as
// levels 0..31 (amplitude 0.0125 + 0.025 x level, a square wave):
//   hop 0      1 + duration class (0 = silence: no token at this frame)
//   hops 1..3  the token id, base 32, least significant first
//   hops 4..6  the context: the token the prediction network must have been
//              fed last for this token to be emitted (blank at the start)
//   hop 7      confidence level: the token's probability is level / 20
// The joint emits the frame's token when the frame holds one and the
// decoder's last fed token (carried in channel 0 of "decoder") equals the
// context, or the context is anyContext; otherwise blank with duration class 1. So the planted tokens come
// out in order, each once, with their frames, durations and probabilities,
// only when the decoder is fed and carried correctly.
//
// Two switches reproduce the empty-decode failure the recogniser recovers
// from: the preprocessor (or the encoder) yields silence unless told that
// the whole buffer (or every mel frame) is valid.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace testsupport {

class ModelWriter;
struct MilValue;

struct PlantedToken {
    PlantedToken(std::int64_t tokenId, std::int64_t frame, std::int64_t durationClass = 1, int confidenceLevel = 18,
                 std::optional<std::int64_t> context = std::nullopt)
        : tokenId(tokenId), frame(frame), durationClass(durationClass), confidenceLevel(confidenceLevel),
          context(context) {}

    std::int64_t tokenId = 0;
    std::int64_t frame = 0;          // encoder frame (80 ms) of the whole audio
    std::int64_t durationClass = 1;  // 0 ..< 31; the default bins map class k to k frames
    int confidenceLevel = 18;        // probability level / 20 (18: 0.9)
    // Token the decoder must have been fed last; absent: the previous planted
    // token, or blank for the first.
    std::optional<std::int64_t> context;
};

class SyntheticParakeet {
public:
    struct Options {
        zuruduve::AsrModelVersion version = zuruduve::AsrModelVersion::ultra;
        // Pieces of chosen ids; the others get defaultPiece().
        std::map<int, std::string> pieces;
        bool preprocessorNeedsFullLength = false;  // silence unless "audio_length" = 240000
        bool encoderNeedsFullMelLength = false;    // silence unless "mel_length" = 1501
        unsigned seed = 7;                         // the LSTM's random weights
    };

    static constexpr std::int64_t windowSamples = 240000;
    static constexpr std::int64_t frameSamples = 1280;
    static constexpr std::int64_t melFrames = 1501;
    static constexpr std::int64_t encoderFrames = 188;
    // A context that matches whatever was fed last: such a token is heard by
    // a decoder that starts anywhere (a chunk of long audio, a fresh state).
    static constexpr std::int64_t anyContext = 32767;

    // Writes the set's model folders and vocabulary into `folder` (created);
    // returns it.
    static std::filesystem::path write(const std::filesystem::path& folder, const Options& options);
    // Loads a written set from `folder` (files directly inside).
    static zuruduve::AsrModels load(const std::filesystem::path& folder, zuruduve::AsrModelVersion version);
    // The encoder's graph appended to `w` over its "mel" and "mel_length"
    // inputs, ending in the "encoder" and "encoder_length" outputs. `load`, a
    // [1, 1, 1] fp32 value, is multiplied by zero and added to "encoder": a
    // computation of real size (for benchmarks) that leaves the code intact.
    static void appendEncoder(ModelWriter& w, const MilValue& mel, const MilValue& melLength, const Options& options,
                              const MilValue* load = nullptr);
    // write() then load().
    static zuruduve::AsrModels make(const std::filesystem::path& folder, const Options& options);

    // `sampleCount` samples that say the tokens (silence elsewhere). Throws
    // std::invalid_argument for a frame that does not fit whole or a value
    // the code cannot carry.
    static std::vector<float> audio(const std::vector<PlantedToken>& tokens, std::int64_t sampleCount,
                                    zuruduve::AsrModelVersion version = zuruduve::AsrModelVersion::ultra);
    // The probability the joint reports for a confidence level.
    static float probability(int confidenceLevel);
    // "▁w<id>", and ".", "?", "!" for the sentence-final ids of the v3 vocabulary.
    static std::string defaultPiece(int id, zuruduve::AsrModelVersion version);
    static zuruduve::TokenVocabulary vocabulary(const Options& options);
};

}  // namespace testsupport
