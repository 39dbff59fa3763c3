#pragma once
// A tiny CTC model pair whose per-frame log-probabilities follow the audio,
// with the real file and feature names:
//
//   MelSpectrogram.mlmodelc  "audio" [1, 240000] (or [240000]; fp32 or fp16),
//                            "audio_length" Int32 [1]
//                            -> "melspectrogram_features" [1, bins, 1501]
//                               (or [1, 1, 1501, 1]), "mel_length" Int32 [1]
//   AudioEncoder.mlmodelc    "melspectrogram_features", "mel_length",
//                            "input_1" Float16 [1, 1, 1, 1]
//                            -> "ctc_head_raw_output" (raw logits) or
//                               "ctc_head_output" (log-probabilities),
//                               [1, 188, V] or [1, V, 1, 188]
//   vocab.json, tokenizer.json (pieces "▁a".."▁z", "a".."z", "▁", "'", "-"
//                               and the merges "▁ a".."▁ z")
//
// The code: encoder frame t covers samples 1280 t ..< 1280 (t + 1). The mean
// m of its first 640 samples, read as level u = m / step, gives class v the logit
// -sharpness (u - pos(v))^2 with pos(blank) = 0 and pos(id) = id + 1: a
// frame of constant value (id + 1) x step says token id with probability
// about 0.9, silence says blank. The blank id is the vocabulary size.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class CtcTestModels {
public:
    struct Options {
        // Pieces by id; empty: the letter set above.
        std::vector<std::string> pieces;
        // Extra classes without a piece (the real-size encoder has 1024 pieces).
        int extraClasses = 0;
        bool twoDimensionalAudio = true;
        bool halfAudio = false;
        bool melLengthOutput = true;
        bool fourDimensionalFeatures = false;
        int melBins = 1;
        bool rawHead = true;      // "ctc_head_raw_output"; else "ctc_head_output"
        bool bothHeads = false;   // both outputs; the raw one carries the code
        bool rank4Head = false;   // [1, V, 1, T]
        int hidden = 0;           // > 0: a dense layer of this width before the classes
        float sharpness = 3.0f;
    };

    static constexpr std::int64_t windowSamples = 240000;
    static constexpr std::int64_t frameSamples = 1280;
    static constexpr std::int64_t framesPerWindow = 188;
    static constexpr std::int64_t melFrames = 1501;

    CtcTestModels();
    explicit CtcTestModels(Options options);

    // Writes the four entries into `folder` (created); returns it.
    std::filesystem::path write(const std::filesystem::path& folder) const;
    void writeMelSpectrogram(const std::filesystem::path& modelFolder) const;
    void writeAudioEncoder(const std::filesystem::path& modelFolder) const;
    void writeVocabulary(const std::filesystem::path& folder) const;
    void writeTokenizer(const std::filesystem::path& folder) const;

    const std::vector<std::string>& pieces() const { return pieces_; }
    int blankId() const { return static_cast<int>(pieces_.size()); }
    int classCount() const { return blankId() + 1 + options_.extraClasses; }
    // Id of a piece of the letter set ("▁k", "e").
    int id(const std::string& piece) const;
    // The token ids of a lower-case text, spelled with the letter set: a
    // word-start piece for the first letter of each word.
    std::vector<int> spell(const std::string& text) const;

    // The sample value that says class `id` (blank: 0).
    float amplitude(int id) const;
    // Writes `tokens` into `audio` from encoder frame `startFrame` on: each
    // token for `framesPerToken` frames, then one silent (blank) frame.
    // Returns the frame one past the last token frame.
    int plant(std::vector<float>& audio, const std::vector<int>& tokens, int startFrame, int framesPerToken = 1) const;
    // Writes `tokens` back to back from `startFrame` on, one frame each, with a
    // blank frame only between two equal tokens. Returns the end frame.
    int plantDense(std::vector<float>& audio, const std::vector<int>& tokens, int startFrame) const;
    // Writes one class over encoder frame `frame`.
    void setFrame(std::vector<float>& audio, int frame, int id) const;

private:
    float step() const;
    Options options_;
    std::vector<std::string> pieces_;
};

}  // namespace testsupport
