#pragma once
// Tiny encoder-decoder G2P bundles with the feature names, types and shapes
// of the English and multilingual G2P models, so the greedy decoding loop
// runs for real on the model runtime:
//
//     testsupport::writeG2PVocabulary(dir / "g2p_vocab.json", vocab);
//     testsupport::writeG2PCopyEncoder(dir / "G2PEncoder.mlmodelc", 40);
//     testsupport::writeG2PCopyDecoder(dir / "G2PDecoder.mlmodelc");
//
// The copy pair emits the encoder's input ids one per step, so a word comes
// back as the phonemes its grapheme ids map to, then the end id.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct G2PVocabulary {
    std::map<std::string, std::int64_t> graphemeToId;
    std::map<std::int64_t, std::string> idToPhoneme;
    std::optional<std::int64_t> bosTokenId, eosTokenId, unkTokenId;
};
void writeG2PVocabulary(const std::filesystem::path& file, const G2PVocabulary& vocabulary);

// English encoder: "input_ids" [1, L] -> "encoder_hidden_states" =
// one_hot(input_ids + shift, depth), [1, L, depth].
std::filesystem::path writeG2PCopyEncoder(const std::filesystem::path& bundle, int depth, int shift = 0);

// English decoder: the scores of position i are row i + from of the encoder
// states (through "position_ids", which start at 2), so the arg-max at step n
// is the encoder's input id n - 1 + from; rows past the input are zero.
std::filesystem::path writeG2PCopyDecoder(const std::filesystem::path& bundle, int from = 1);

// English decoder that feeds back: the arg-max is the last decoder input id
// plus `increment`.
std::filesystem::path writeG2PCounterDecoder(const std::filesystem::path& bundle, int depth, int increment);

// English decoder that reads the mask and positions: the arg-max at position
// i is 3 * (entries of column i of "causal_mask" equal to -10000) +
// position_ids[i] + 2; with the documented inputs that is 4n at step n.
std::filesystem::path writeG2PProbeDecoder(const std::filesystem::path& bundle, int depth);

// Decoder whose last-position scores at step n are rows[n - 1] (zeros past
// the table). English or multilingual feature names.
std::filesystem::path writeG2PScriptDecoder(const std::filesystem::path& bundle,
                                            const std::vector<std::vector<float>>& rows, bool multilingual = false);

// Multilingual encoder: "input_ids" and "attention_mask" [1, L] ->
// "last_hidden_state" = one_hot(input_ids, depth) * attention_mask.
std::filesystem::path writeMultilingualG2PCopyEncoder(const std::filesystem::path& bundle, int depth = 300);

// Multilingual decoder: at step n emits the encoder's input token n - 1 +
// skip, and the end token (1) past the input.
std::filesystem::path writeMultilingualG2PCopyDecoder(const std::filesystem::path& bundle, int depth = 300, int skip = 0);

// An English G2P pair of realistic size (embedding, two transformer layers on
// each side, d = 256, feed-forward 1024) with random weights, whose decoder is
// forced to append `steps` ids and then the end id (none when steps >= 64).
// Writes "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc" and "g2p_vocab.json"
// into `folder`.
void writeRealisticG2PModels(const std::filesystem::path& folder, int steps);

}  // namespace testsupport
