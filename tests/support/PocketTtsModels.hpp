#pragma once
// PocketTTS test data in one place:
//
// - a small unigram SentencePiece vocabulary (the marker "▁", the letters,
//   a few words, punctuation, and optionally the 256 byte pieces);
// - shipped-voice snapshots as safetensors files
//   ("transformer.layers.<i>.self_attn/cache" F32 [2, 1, L, 16, 64] and
//   ".../offset" I64 [1]);
// - a language pack's constants_bin folder: bos_emb.bin (32 floats),
//   text_embed_table.bin (rows x 1024), tokenizer.model, optionally
//   bos_before_voice.bin (1024 floats), and voice files;
// - stage models for feature discovery at the real shapes: a conditioner
//   ("conditioning" [1, 256, 1024], "valid_len" [1], "cache<i>"
//   [2, 1, 512, 16, 64], "position<i>" [1] -> "new_cache_<2i+1>" and [1]
//   positions named "var_<n>" with n rising by layer), a flow-LM step (the
//   same caches, "sequence" [1, 1, 32], "bos_emb" [32] -> also a [1, 1, 1024]
//   transformer output and a [1, 1, 1] EOS logit), and a Mimi decoder
//   ("latent" [1, 32] and three states of the 24-name table, paired by
//   shape -> a [1, 1, 1920] audio output).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/SentencePieceModelWriter.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

namespace testsupport {

class FakeHub;

struct PocketTtsModels {
    // "▁" (U+2581) as UTF-8.
    static const std::string& marker();

    // The small vocabulary: ids in file order, scores falling with the id.
    static SentencePieceModelWriter tokenizer(bool withBytePieces = true);

    struct Voice {
        int layers = 6;
        std::int64_t cacheSeqLen = 4;
        std::int64_t offset = 4;
        unsigned seed = 1;
    };
    // The safetensors bytes of a shipped voice; cache values are random.
    static std::string voiceFile(const Voice& voice);
    // The cache floats voiceFile writes for a layer.
    static std::vector<float> voiceCache(const Voice& voice, int layer);

    struct Pack {
        int tableRows = 8;
        bool bosBeforeVoice = true;
        std::optional<std::string> tokenizerModel;  // default: tokenizer().bytes()
        std::map<std::string, Voice> voices{{"alba", Voice{}}};
    };
    // Writes <languageRoot>/constants_bin; returns that folder. Table row r
    // holds r + k / 1024 at column k; bos_emb value i is i; bos_before_voice
    // value i is -i.
    static std::filesystem::path writeConstants(const std::filesystem::path& languageRoot, const Pack& pack);
    static std::filesystem::path writeConstants(const std::filesystem::path& languageRoot);

    enum class StepKind { conditioner, flowLM };
    static std::filesystem::path writeLayerModel(const std::filesystem::path& folder, StepKind kind, int layers);
    static std::filesystem::path writeMimiDecoder(const std::filesystem::path& folder);

    // Stage models for generation, at the real feature names and shapes.
    //
    // - cond_prefill: "conditioning" [1, 256, 1024], "valid_len" [1] and the
    //   caches -> the caches passed through, positions + valid_len;
    // - flowlm_step: "sequence" [1, 1, 32], "bos_emb" [32] (non-split only)
    //   and the caches -> [1, 1, 1024] tiling bos_emb where the sequence is
    //   NaN and the sequence otherwise, a [1, 1, 1] EOS logit
    //   eosSlope x (position - eosPosition) + eosOffset, positions + 1;
    // - flow_decoder_fused: "latent_final" = "latent_init" + the first 32
    //   transformer values;
    // - mimi_decoder: "latent" [1, 32], "conv0_prev" [1, 512, 6] (paired by
    //   name: passed through), "upsample_partial" [1, 512, 2] and
    //   "attn0_offset" [1] (paired by shape: a frame counter) -> audio sample
    //   k = latent[k % 32] + the counter.
    //
    // Split (the Neural Engine pair): "k_cache<i>"/"v_cache<i>" [1, 512, 16,
    // 64] -> "new_k_cache<i>", "new_v_cache<i>", "new_position<i>",
    // "transformer_out", "is_eos"; the flow-LM takes no "bos_emb". Otherwise
    // "cache<i>" [2, 1, 512, 16, 64] -> "new_cache_<2i+1>" and positions
    // "var_<n>" with n rising by layer.
    struct Stages {
        int layers = 2;
        bool split = false;
        // The flow-LM's cache outputs are float16.
        bool fp16Caches = false;
        // The flow-LM step writes its row at the position into the keys and
        // values (the tiled sequence, the values doubled) with select over a
        // one-hot row mask, and returns the halves concatenated, as the
        // converted step does. Not with split or fp16 caches.
        bool rowCaches = false;
        bool fp16Audio = false;
        double eosPosition = 1e6;
        float eosSlope = 1.0f;
        float eosOffset = -3.5f;
        // False: the batched conditioner has no layer keys, and the parts
        // hold a separate step conditioner ("conditioning" [1, 1, 1024]).
        bool prefillKeys = true;
    };
    static std::filesystem::path writeCondPrefill(const std::filesystem::path& folder, const Stages& stages);
    static std::filesystem::path writeCondStep(const std::filesystem::path& folder, const Stages& stages);
    static std::filesystem::path writeFlowLMStep(const std::filesystem::path& folder, const Stages& stages);
    static std::filesystem::path writeFlowDecoder(const std::filesystem::path& folder);
    static std::filesystem::path writeStreamingMimiDecoder(const std::filesystem::path& folder, bool fp16Audio);
    // Writes constants_bin and the four models under `languageRoot` and
    // returns the loaded parts, keys discovered as the store does.
    static zuruduve::PocketTtsModelStore::Parts writeLanguagePack(const std::filesystem::path& languageRoot,
                                                                  const Stages& stages, const Pack& pack);

    // A Mimi encoder: "audio" fp32 [1, 1, 240000] -> "conditioning" [1,
    // frames, 1024] (fp32 or fp16), every value of frame f the mean of
    // samples f x 1920 ..< (f + 1) x 1920. frames <= 125.
    static std::filesystem::path writeMimiEncoder(const std::filesystem::path& folder, int frames = 125,
                                                  bool fp16 = false);

    // The stateful multifunction model: states "k_cache<i>", "v_cache<i>"
    // fp16 [1, 512, 16, 64] shared by
    // - "prefill": "conditioning" [1, 256, 1024], "valid_len" [1],
    //   "position" [1]; adds the mean of "conditioning" to every state
    //   value; returns "new_position" = position + valid_len (or, without
    //   it, "conditioning_mean");
    // - "generate": "sequence" [1, 1, 32], "latent_init" [1, 32], "position"
    //   [1] -> "latent_final" = latent_init + position + k_cache0's first
    //   value, "is_eos" [1] = eosSlope x (position - eosPosition) + eosOffset.
    struct StateModel {
        int layers = 6;
        bool newPosition = true;
        double eosPosition = 1e6;
        float eosSlope = 1.0f;
        float eosOffset = -3.5f;
        // Hands out "new_position" as this constant instead (hostile values).
        std::optional<float> fixedNewPosition;
    };
    static std::filesystem::path writePocketState(const std::filesystem::path& folder, const StateModel& model);
    // Both functions of a stateful model folder, as the store loads them.
    static zuruduve::PocketTtsStateModels loadPocketState(const std::filesystem::path& folder);

    // A pack repository as the hub publishes it, relative to its root:
    // "v2.1/<language>/" with every stage model (layers of the language),
    // flowlm_stepv2.mlmodelc, constants_bin (tables, tokenizer.model, the
    // voices, mimi_init_state, bos_before_voice.bin), and files a download
    // leaves out (verify.wav, x.mlpackage/..., constants/...); optionally
    // pocket_state.mlmodelc, the pack-local and the shared encoder, and the
    // projection files.
    struct HubPack {
        std::string language = "english";
        int layers = 6;
        Stages stages{};  // layers taken from above
        Pack constants{};
        std::optional<StateModel> pocketState;
        bool sharedEncoder = true;
        bool packEncoder = false;
        int encoderFrames = 125;
        bool projectionFiles = false;
    };
    static void writePackRepository(const std::filesystem::path& repoRoot, const HubPack& pack);
    // The same files on the hub under "Vuzudarad/pocket-tts-coreml".
    static void servePack(FakeHub& hub, const HubPack& pack);
    static constexpr const char* repo = "Vuzudarad/pocket-tts-coreml";
};

}  // namespace testsupport
