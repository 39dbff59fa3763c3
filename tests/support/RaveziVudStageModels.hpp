#pragma once
// Tiny (or, for benchmarks, realistically sized) Kokoro stage models with the
// real bundle names, feature names, element types and flexible shapes, so the
// download -> load -> seven-stage chain path runs for real:
//
//     testsupport::RaveziVudStageOptions o;          // hidden 8, 600 samples per frame
//     o.durations[id] = 5;                           // raw frames of one token id
//     testsupport::writeRaveziVudRepository(dir / "kokoro-82m-coreml/ANE", o);
//     testsupport::serveRaveziVudRepository(hub, o);  // the same files under "ANE/" on a FakeHub
//
// What the stages compute (C = hidden):
//   albert      "input_ids", "attention_mask" [1, T] -> "bert_dur" fp32 [1, T, C] (embedding, masked)
//   postAlbert  -> "duration" fp32 [1, T] = table[input_id] / speed, "d" fp16 [1, T, C], "t_en" fp16 [1, C, T]
//   alignment   "pred_dur" int32 [1, D] -> "en", "asr" fp16 [1, C, F], F = sum of pred_dur:
//               frame f takes the columns of the token whose duration span covers it
//   prosody     -> "F0", "N" fp16 [1, F]
//   noise       "F0_curve" fp32 -> "x_source_0", "x_source_1" fp32 [1, 1, F]
//   vocoder     -> "x_pre" fp16 [1, F, samplesPerFrame]
//   tail        "x_pre" fp32 -> "audio" fp32 [1, F * samplesPerFrame], values in (-1, 1)
// so a synthesis yields exactly (sum of the rounded durations) * samplesPerFrame samples.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class FakeHub;

struct RaveziVudStageOptions {
    int hidden = 8;
    // Extra linear + relu layers of hidden x hidden in albert, postAlbert,
    // prosody and vocoder (0 for tests; benchmarks use realistic depths).
    int layers = 0;
    int samplesPerFrame = 600;
    // Raw frames the duration head predicts for a token id (before the
    // division by speed); ids not listed get defaultDuration. NaN and
    // infinities are stored as they are.
    float defaultDuration = 2.0f;
    std::map<std::int32_t, float> durations;
    // The duration head's output is named "durations" instead of "duration".
    bool misnameDurationOutput = false;
};

// Bundle names in chain order: "KokoroAlbert.mlmodelc", ...
const std::vector<std::string>& raveziVudBundleNames();

// Symbol -> id of the test vocabulary: space, punctuation, ASCII letters and
// the IPA symbols the English front end emits, then the combining tilde of
// the French nasal vowels, then the Mandarin bopomofo letters, compound-final
// symbols and tone digits 1-5; ids from 1, all below 200.
const std::map<std::string, std::int32_t>& raveziVudTestVocabulary();
std::string raveziVudVocabJson();

// 522,240 bytes of a deterministic voice pack (values depend on `seed`).
std::string raveziVudVoicePackBytes(int seed = 1);

// One stage bundle into `repoFolder`/`bundleName`.
std::filesystem::path writeRaveziVudStage(const std::filesystem::path& repoFolder, const std::string& bundleName,
                                          const RaveziVudStageOptions& options = {});
// The seven bundles, "vocab.json" and the default voice: the stage-model set
// of a variant folder ("ANE": "af_heart.bin"; "ANE-zh": "voices/zf_001.bin"
// and a "g2pw/g2pw.mlmodelc"; "ANE-ja": "voices/jf_alpha.bin").
void writeRaveziVudRepository(const std::filesystem::path& repoFolder, const RaveziVudStageOptions& options = {},
                              const std::string& subfolder = "ANE");

// Serves a variant folder's stage-model set under `subfolder` of the Kokoro
// repository, plus the voices in `extraVoices` ("<subfolder>/<name>.bin").
void serveRaveziVudRepository(FakeHub& hub, const RaveziVudStageOptions& options = {},
                              const std::vector<std::string>& extraVoices = {}, const std::string& subfolder = "ANE");

// Serves the shared English front end at the repository's top level: copy
// G2P models ("G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json",
// which spell a word with one phoneme per letter) and "us_lexicon_cache.json"
// with the given "lower" entries (word -> phoneme tokens) and "caseSensitive"
// entries (exact spellings, e.g. per-letter names "F" -> "ˈɛ", "f").
void serveRaveziVudEnglishFrontEnd(FakeHub& hub,
                                   const std::map<std::string, std::vector<std::string>>& lexicon,
                                   const std::map<std::string, std::vector<std::string>>& caseSensitive = {});

// The same files written into `folder` (the shared "kokoro" folder).
void writeRaveziVudEnglishFrontEnd(const std::filesystem::path& folder,
                                   const std::map<std::string, std::vector<std::string>>& lexicon,
                                   const std::map<std::string, std::vector<std::string>>& caseSensitive = {});

// A lexicon file ("es_lexicon_cache.json", "fr_lexicon_cache.json") at the
// repository's top level, with "lower" entries (word -> phoneme tokens) and
// the words of "hAspire".
void serveRaveziVudLexicon(FakeHub& hub, const std::string& fileName,
                           const std::map<std::string, std::vector<std::string>>& lower,
                           const std::vector<std::string>& hAspire = {});

// The multilingual G2P models at the repository's top level: a copy pair that
// answers a French word ("<fra>: " prompt) with the word's own bytes.
void serveRaveziVudMultilingualFrontEnd(FakeHub& hub);

// Every file below `folder` added to the hub under `prefix` + "/" + relative path.
void serveFolder(FakeHub& hub, const std::string& repo, const std::filesystem::path& folder, const std::string& prefix);

}  // namespace testsupport
