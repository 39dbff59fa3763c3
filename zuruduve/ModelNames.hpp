#pragma once
// The model and data files of every model family, and the files that must be
// present before a family can load. A name with ".mlmodelc" is a compiled
// model folder; a "/" puts a file in a subfolder of the repository folder.
// Everything here is a constant or a pure function; sets are built once.
//
// Functions that build a relative path from text given by a caller (variants,
// suffixes) check the result with platform::system::requireSafeRelativePath
// and throw platform::system::UnsafePathError rather than hand out a path
// that could lead out of the repository folder.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zuruduve/ASR/Canary/CanaryPrecision.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeChunk.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeVariant.hpp"
#include "zuruduve/ParakeetEncoderPrecision.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoOutputCapacity.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsPrecision.hpp"

namespace zuruduve {

struct SortformerConfig;

namespace ModelNames {

// Relative paths inside a repository folder.
using NameSet = std::set<std::string>;

// The required files of any repository; `variant` is read per repository
// (see the families below) and ignored where a family has no variants.
// Throws platform::system::UnsafePathError for a variant that would name a
// path outside the repository folder.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

// ---- Recognition ----------------------------------------------------------

namespace ASR {
inline constexpr const char* preprocessor = "Preprocessor";
inline constexpr const char* encoder = "Encoder";
inline constexpr const char* decoder = "Decoder";
inline constexpr const char* joint = "JointDecision";
inline constexpr const char* ctcHead = "CtcHead";
inline constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "Encoder.mlmodelc";
inline constexpr const char* encoderV2File = "Encoder_v2.mlmodelc";
inline constexpr const char* encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr const char* decoderFile = "Decoder.mlmodelc";
inline constexpr const char* jointFile = "JointDecision.mlmodelc";
inline constexpr const char* jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr const char* ctcHeadFile = "CtcHead.mlmodelc";
inline constexpr const char* vocabularyFile = "parakeet_vocab.json";
const NameSet& requiredModels();
// No separate encoder: the encoder is fused into the preprocessor.
const NameSet& requiredModelsFused();
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
std::string vocabulary(Repo repo);
}  // namespace ASR

namespace TDTJa {
inline constexpr const char* preprocessor = "Preprocessor";
inline constexpr const char* encoder = "Encoder";
inline constexpr const char* decoder = "Decoderv2";
inline constexpr const char* joint = "Jointerv2";
inline constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "Encoder.mlmodelc";
inline constexpr const char* decoderFile = "Decoderv2.mlmodelc";
inline constexpr const char* jointFile = "Jointerv2.mlmodelc";
inline constexpr const char* vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace TDTJa

namespace CTC {
inline constexpr const char* melSpectrogram = "MelSpectrogram";
inline constexpr const char* audioEncoder = "AudioEncoder";
inline constexpr const char* melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr const char* audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr const char* vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace Canary {
inline constexpr const char* preprocessor = "Preprocessor";
inline constexpr const char* projection = "Projection";
inline constexpr const char* encoder = "Encoder";
inline constexpr const char* encoderInt4 = "EncoderInt4";
inline constexpr const char* encoderInt8 = "EncoderInt8";
inline constexpr const char* decoder = "Decoder";
inline constexpr const char* decoderInt4 = "DecoderInt4";
inline constexpr const char* decoderInt8 = "DecoderInt8";
inline constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* projectionFile = "Projection.mlmodelc";
inline constexpr const char* vocabularyFile = "vocab.json";
// The precision's encoder and decoder model names ("EncoderInt4", ...).
std::string encoderName(CanaryPrecision precision);
std::string decoderName(CanaryPrecision precision);
NameSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

namespace CohereTranscribe {
inline constexpr const char* encoder = "cohere_encoder";
inline constexpr const char* decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr const char* decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr const char* encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr const char* decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr const char* decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr const char* vocab = "vocab.json";
const NameSet& requiredModels();
const NameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace ParaformerZh {
inline constexpr const char* preprocessor = "ParaformerPreprocessor";
inline constexpr const char* encoder = "ParaformerEncoder";
inline constexpr const char* encoderInt8 = "ParaformerEncoder_int8";
inline constexpr const char* cifAlphas = "ParaformerCifAlphas";
inline constexpr const char* decoder = "ParaformerDecoder";
inline constexpr const char* decoderInt8 = "ParaformerDecoder_int8";
inline constexpr const char* preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr const char* encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr const char* encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr const char* cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr const char* decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr const char* decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr const char* vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace ParaformerZh

namespace SenseVoice {
inline constexpr const char* preprocessor = "SenseVoicePreprocessor";
inline constexpr const char* encoder = "SenseVoiceSmall";
inline constexpr const char* encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr const char* encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr const char* preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr const char* encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr const char* encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr const char* encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr const char* vocabularyFile = "vocab.json";
const NameSet& requiredModels();
// "int8" and "fp32" pick that encoder; anything else the plain one.
NameSet requiredModels(const std::optional<std::string>& precision);
}  // namespace SenseVoice

namespace ParakeetEOU {
inline constexpr const char* encoder = "streaming_encoder";
inline constexpr const char* decoder = "decoder";
inline constexpr const char* joint = "joint_decision";
inline constexpr const char* vocab = "vocab.json";
inline constexpr const char* encoderFile = "streaming_encoder.mlmodelc";
inline constexpr const char* decoderFile = "decoder.mlmodelc";
inline constexpr const char* jointFile = "joint_decision.mlmodelc";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr const char* preprocessor = "preprocessor";
inline constexpr const char* encoder = "encoder";
inline constexpr const char* decoder = "decoder";
inline constexpr const char* joint = "joint";
inline constexpr const char* preprocessorFile = "preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "encoder.mlmodelc";
inline constexpr const char* encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr const char* decoderFile = "decoder.mlmodelc";
inline constexpr const char* jointFile = "joint.mlmodelc";
inline constexpr const char* decoderJointFile = "decoder_joint.mlmodelc";
inline constexpr const char* tokenizer = "tokenizer.json";
inline constexpr const char* metadata = "metadata.json";
// Names the int8 encoder in its subfolder, not encoderFile: the four files
// the English manager cannot run without.
const NameSet& requiredModels();
}  // namespace NemotronStreaming

// Its required set lives in getRequiredModelNames.
namespace NemotronMultilingualStreaming {
inline constexpr const char* preprocessor = "preprocessor";
inline constexpr const char* encoder = "encoder";
inline constexpr const char* decoder = "decoder";
inline constexpr const char* joint = "joint";
inline constexpr const char* preprocessorFile = "preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "encoder.mlmodelc";
inline constexpr const char* decoderFile = "decoder.mlmodelc";
inline constexpr const char* jointFile = "joint.mlmodelc";
inline constexpr const char* preprocessorPackage = "preprocessor.mlpackage";
inline constexpr const char* encoderPackage = "encoder.mlpackage";
inline constexpr const char* decoderPackage = "decoder.mlpackage";
inline constexpr const char* jointPackage = "joint.mlpackage";
inline constexpr const char* tokenizer = "tokenizer.json";
inline constexpr const char* metadata = "metadata.json";
}  // namespace NemotronMultilingualStreaming

namespace ParakeetUnified {
inline constexpr const char* streamingEncoderInt8File = "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr const char* streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr const char* offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline constexpr const char* offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr const char* decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr const char* jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr const char* vocab = "vocab.json";
inline constexpr const char* metadata = "metadata.json";
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
// The suffix is inserted unchanged (the shipped models use "70_13_13").
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, const std::string& contextSuffix);
// Decoder, joint, vocabulary and metadata; a variant beginning with "offline"
// adds the offline encoder (fp16 when it ends with "fp16", else int8).
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace ParakeetUnified

namespace CuaS1Forms {
inline constexpr const char* model = "dir_i1_zivuz_fp16_options32";
inline constexpr const char* modelFile = "dir_i1_zivuz_fp16_options32.mlmodelc";
const NameSet& requiredModels();
}  // namespace CuaS1Forms

// ---- Diarization, voice activity, enhancement ------------------------------

namespace Diarizer {
inline constexpr const char* segmentation = "pyannote_segmentation";
inline constexpr const char* embedding = "wespeaker_v2";
inline constexpr const char* segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr const char* embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr const char* segmentation = "Segmentation";
inline constexpr const char* fbank = "FBank";
inline constexpr const char* embedding = "Embedding";
inline constexpr const char* pldaRho = "PldaRho";
inline constexpr const char* segmentationFile = "Segmentation.mlmodelc";
inline constexpr const char* segmentationPath = "Segmentation.mlmodelc";
inline constexpr const char* fbankFile = "FBank.mlmodelc";
inline constexpr const char* fbankPath = "FBank.mlmodelc";
inline constexpr const char* embeddingFile = "Embedding.mlmodelc";
inline constexpr const char* embeddingPath = "Embedding.mlmodelc";
inline constexpr const char* pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr const char* pldaRhoPath = "PldaRho.mlmodelc";
inline constexpr const char* pldaParameters = "plda-parameters.json";
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace CampPlus {
inline constexpr const char* preprocessor = "CamPlusPreprocessor";
inline constexpr const char* model = "CamPlusPlus";
inline constexpr const char* preprocessorFile = "CamPlusPreprocessor.mlmodelc";
inline constexpr const char* modelFile = "CamPlusPlus.mlmodelc";
const NameSet& requiredModels();
}  // namespace CampPlus

namespace VAD {
inline constexpr const char* sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr const char* sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace FsmnVad {
inline constexpr const char* preprocessor = "FsmnVadPreprocessor";
inline constexpr const char* scorer = "FsmnVad";
inline constexpr const char* preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline constexpr const char* scorerFile = "FsmnVad.mlmodelc";
const NameSet& requiredModels();
}  // namespace FsmnVad

namespace LocalVQE {
std::string versionText(LocalVqeVariant variant);  // "v1.3", "v1.2"
std::string modelStem(LocalVqeVariant variant);    // "localvqe-v1.3-4.8M", "localvqe-v1.2-1.3M"
std::string chunkText(LocalVqeChunk chunk);        // "16ms", "256ms"
// "localvqe-v1.3-4.8M-16ms.mlmodelc"
std::string modelFile(LocalVqeVariant variant, LocalVqeChunk chunk);
// "v1.2-256ms"
std::string variantKey(LocalVqeVariant variant, LocalVqeChunk chunk);
// v1.3 16 ms, v1.3 256 ms, v1.2 16 ms, v1.2 256 ms.
const std::vector<std::string>& allModels();
// The one model whose variant key equals `variant`, else all four.
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace LocalVQE

namespace Sortformer {

class ModelPrecision {
public:
    enum Case : std::uint8_t { fp16, palettized };
    constexpr ModelPrecision(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }
    const std::string& rawValue() const;      // "fp16", "palettized"
    const std::string& subdirectory() const;  // "v3/fp16", "v3/palettized"
    static std::optional<ModelPrecision> fromRawValue(std::string_view raw);
    static const std::array<ModelPrecision, 2>& allCases();

private:
    Case value_;
};

class Variant {
public:
    enum Case : std::uint8_t { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
    constexpr Variant(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    const std::string& name() const;  // "Sortformer_v2.1"
    // precision subdirectory + "/" + name + ".mlmodelc"
    std::string fileName(ModelPrecision precision = ModelPrecision::fp16) const;
    // The variant's streaming preset.
    SortformerConfig defaultConfiguration() const;
    // Same chunk frames, FIFO length and a speaker cache of 188.
    bool isCompatible(const SortformerConfig& config) const;

    int chunkLen() const;
    int chunkRightContext() const;
    int fifoLen() const;
    int spkcacheUpdatePeriod() const;

    static const std::array<Variant, 7>& allCases();

private:
    Case value_;
};

inline constexpr const char* modelsSubdirectory = "v3/fp16";
inline constexpr Variant::Case defaultVariant = Variant::fastV2_1;
inline constexpr const char* defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline constexpr const char* offlineModelName = "SortformerOffline_v2.1";
// The seven fp16 bundles, one per variant.
const NameSet& requiredModels();
std::string bundle(Variant variant);
std::string bundle(Variant variant, ModelPrecision precision);
// None when the configuration names no variant.
std::optional<std::string> bundle(const SortformerConfig& config);
std::string offlineBundle(ModelPrecision precision);

}  // namespace Sortformer

namespace LSEEND {

class StepSize {
public:
    enum Case : std::uint8_t { step100ms = 1, step200ms, step300ms, step400ms, step500ms };
    constexpr StepSize(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }
    int rawValue() const { return static_cast<int>(value_); }
    std::string description() const;  // "100ms"
    static std::optional<StepSize> fromRawValue(int raw);
    static const std::array<StepSize, 5>& allCases();

private:
    Case value_;
};

class Variant {
public:
    enum Case : std::uint8_t { ami, callhome, dihard2, dihard3 };
    constexpr Variant(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }
    const std::string& shortText() const;    // "ami", "ch", "dih2", "dih3"
    const std::string& name() const;         // "ls_eend_ami"
    const std::string& description() const;  // the same as name()
    std::string name(StepSize step) const;   // "ls_eend_ch_300ms"
    // "300ms/ls_eend_ch_300ms.mlmodelc"
    std::string fileName(StepSize step) const;
    Repo repo() const;
    static const std::array<Variant, 4>& allCases();

private:
    Case value_;
};

inline constexpr Variant::Case defaultVariant = Variant::dihard3;
inline constexpr StepSize::Case defaultStep = StepSize::step100ms;
const std::vector<std::string>& defaultBundle();
// Every variant at every step: 20 bundles.
const NameSet& requiredModels();
std::vector<std::string> bundle(Variant variant, StepSize step);

}  // namespace LSEEND

namespace Nemotron3 {
inline constexpr const char* silenceEmbeddingFile = "learnable_sil_emb.bin";
inline constexpr const char* preEncodeProjectionFile = "pre_encode_proj_t.bin";
inline constexpr const char* weightsVersion = "ga-2026-09-23";
inline constexpr const char* weightsVersionFile = ".zuruduve-nemotron3-weights";
const NameSet& requiredAssets();
}  // namespace Nemotron3

// ---- Synthesis -------------------------------------------------------------

namespace RaveziVud {
inline constexpr const char* albert = "KokoroAlbert.mlmodelc";
inline constexpr const char* postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr const char* alignment = "KokoroAlignment.mlmodelc";
inline constexpr const char* prosody = "KokoroProsody_v2.mlmodelc";
inline constexpr const char* noise = "KokoroNoise_v2.mlmodelc";
inline constexpr const char* vocoder = "KokoroVocoder.mlmodelc";
inline constexpr const char* tail = "KokoroTail_v2.mlmodelc";
inline constexpr const char* vocab = "vocab.json";
inline constexpr const char* defaultVoiceFile = "af_heart.bin";
inline constexpr const char* defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr const char* defaultVoiceFileJa = "voices/jf_alpha.bin";
inline constexpr const char* g2pwModelZh = "g2pw/g2pw.mlmodelc";
const NameSet& requiredCoreMLModels();
const NameSet& requiredModels();
const NameSet& requiredModelsZh();
const NameSet& requiredModelsJa();
}  // namespace RaveziVud

namespace G2P {
inline constexpr const char* encoder = "G2PEncoder";
inline constexpr const char* decoder = "G2PDecoder";
inline constexpr const char* vocabulary = "g2p_vocab";
inline constexpr const char* encoderFile = "G2PEncoder.mlmodelc";
inline constexpr const char* decoderFile = "G2PDecoder.mlmodelc";
inline constexpr const char* vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
}  // namespace G2P

namespace MultilingualG2P {
inline constexpr const char* encoder = "MultilingualG2PEncoder";
inline constexpr const char* decoder = "MultilingualG2PDecoder";
inline constexpr const char* encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr const char* decoderFile = "MultilingualG2PDecoder.mlmodelc";
const NameSet& requiredModels();
}  // namespace MultilingualG2P

namespace PocketTTS {
inline constexpr const char* condStep = "cond_step";
inline constexpr const char* condPrefill = "cond_prefill";
inline constexpr const char* condPrefillAne = "cond_prefill_ane";
inline constexpr const char* flowlmStep = "flowlm_step";
inline constexpr const char* flowlmStepV2 = "flowlm_stepv2";
inline constexpr const char* flowlmStepAne = "flowlm_step_ane";
inline constexpr const char* flowDecoder = "flow_decoder";
inline constexpr const char* flowDecoderFused = "flow_decoder_fused";
inline constexpr const char* pocketState = "pocket_state";
inline constexpr const char* mimiDecoder = "mimi_decoder";
inline constexpr const char* mimiEncoder = "mimi_encoderv2";
inline constexpr const char* mimiEncoderV3 = "mimi_encoderv3";
inline constexpr const char* condStepFile = "cond_step.mlmodelc";
inline constexpr const char* condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr const char* condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline constexpr const char* flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr const char* flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr const char* flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr const char* flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr const char* pocketStateFile = "pocket_state.mlmodelc";
inline constexpr const char* mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr const char* mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline constexpr const char* mimiEncoderV3File = "mimi_encoderv3.mlmodelc";
inline constexpr const char* constantsBinDir = "constants_bin";  // a folder of raw tensors
inline constexpr const char* speakerProjWeightFile = "speaker_proj_weight.bin";
inline constexpr const char* encoderRecoverPinvFile = "encoder_recover_pinv.bin";
// The flow language model: "flowlm_step.mlmodelc" (fp16, also the plain
// member of that name) or "flowlm_stepv2.mlmodelc" (int8).
std::string flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16);
const NameSet& requiredModels();
NameSet requiredModels(PocketTtsPrecision precision);
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
// The functions of the multifunction state model "pocket_state".
namespace StateFunction {
inline constexpr const char* writeState = "write_state";
inline constexpr const char* prefill = "prefill";
inline constexpr const char* generate = "generate";
}  // namespace StateFunction
}  // namespace PocketTTS

namespace StyleTTS2 {
inline constexpr const char* textEncoder = "text_encoder_fp16";
inline constexpr const char* bert = "bert_fp16";
inline constexpr const char* refEncoder = "ref_encoder_fp16";
inline constexpr const char* fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr const char* durationPredictor = "duration_predictor_fp16";
inline constexpr const char* fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr const char* decoderPre = "decoder_pre_fp16";
inline constexpr const char* decoderUpsample = "decoder_upsample_fp16";
inline constexpr const char* textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr const char* bertFile = "bert_fp16.mlmodelc";
inline constexpr const char* bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr const char* bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr const char* bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr const char* refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr const char* fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr const char* fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr const char* fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr const char* fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
inline constexpr const char* durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr const char* fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr const char* decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr const char* decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
// The eight unbucketed models.
const NameSet& requiredModels();
// requiredModels plus the six bucketed models.
const NameSet& allModels();
// The two bucketed models for 64, 128 or 256 positions; empty otherwise.
NameSet bucketModels(int t);
}  // namespace StyleTTS2

namespace Inflect {
inline constexpr const char* encoderFile = "encoder.mlmodelc";
// "synthesizer_f" + frames + ".mlmodelc", for any count.
std::string synthesizerFile(int frames);
// The encoder and one synthesizer per frame bucket; both sizes share it.
const NameSet& requiredModels();
}  // namespace Inflect

namespace LuxTts {
inline constexpr const char* gpuVariant = "gpu";
inline constexpr const char* aneVariant = "ane";
inline constexpr const char* tokensFile = "tokens.txt";
inline constexpr const char* configFile = "config.json";
inline constexpr const char* vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline constexpr const char* vocoder555File = "vocoder/Vocoder555.mlmodelc";
// ZURUDUVE_LUXTTS_VARIANT, trimmed and lower-cased, when it is "gpu" or "ane".
std::optional<std::string> variantOverride();
// The override, else "gpu"; read afresh each time.
std::string defaultVariant();
std::string textEncoderFile(const std::string& variant);  // variant + "/TextEncoder.mlmodelc"
std::string fmDecoderFile(const std::string& variant);    // variant + "/FmDecoder.mlmodelc"
NameSet requiredFiles(const std::optional<std::string>& variant);
}  // namespace LuxTts

namespace Supertonic3 {
inline constexpr const char* textEncoder = "TextEncoder";
inline constexpr const char* durationPredictor = "DurationPredictor";
inline constexpr const char* vectorEstimator = "VectorEstimator";
inline constexpr const char* vocoder = "Vocoder";
inline constexpr const char* textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr const char* durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr const char* vocoderFile = "Vocoder.mlmodelc";
inline constexpr const char* configFile = "tts.json";
inline constexpr const char* unicodeIndexerFile = "unicode_indexer.json";
inline constexpr const char* variantsSubdir = "VectorEstimatorVariants";
inline constexpr std::array<int, 3> aneBuckets{128, 256, 512};
const NameSet& requiredModels();
const NameSet& sharedModelFiles();
const NameSet& companionFiles();
// "VectorEstimator", then "_L" + bucket, then "_" + suffix.
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
// "VectorEstimator.mlmodelc" in the root (also the plain member of that
// name), or "VectorEstimatorVariants/<name>.mlmodelc" for a suffix or bucket.
std::string vectorEstimatorFile(const std::optional<std::string>& precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
// Shared and companion files plus the vector estimator: "dyn-X" one
// variant estimator, "ane-X" one per ANE bucket, otherwise the plain one.
// With no variant this is the six-file set of requiredModels and companionFiles.
NameSet requiredFiles(const std::optional<std::string>& veVariant = std::nullopt);
}  // namespace Supertonic3

namespace NeuTts {
inline constexpr const char* prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline constexpr const char* decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline constexpr const char* codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline constexpr const char* tokenizerFile = "tokenizer.json";
// The three models; the tokenizer is fetched by name.
const NameSet& requiredModels();
}  // namespace NeuTts

namespace Chatterbox {
inline constexpr const char* prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
inline constexpr const char* decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
inline constexpr const char* flowFile = "Flow-N500-fp16.mlmodelc";
inline constexpr const char* vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr const char* tablesFile = "tables/tables.safetensors";
inline constexpr const char* defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr const char* tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";
const NameSet& requiredModels();
const std::vector<std::string>& auxFiles();
}  // namespace Chatterbox

namespace ChatterboxNano {
inline constexpr const char* prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc";
inline constexpr const char* decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc";
inline constexpr const char* flowFile = "FlowMean-N500-fp16.mlmodelc";
inline constexpr const char* vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr const char* flowFileExtended = "FlowMean-N1000-fp16.mlmodelc";
inline constexpr const char* vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc";
inline constexpr const char* tablesFile = "tables/tables.safetensors";
inline constexpr const char* defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr const char* vocabFile = "tokenizer/vocab.json";
inline constexpr const char* mergesFile = "tokenizer/merges.txt";
inline constexpr const char* addedTokensFile = "tokenizer/added_tokens.json";
const NameSet& requiredModels();
NameSet requiredModels(ChatterboxNanoOutputCapacity capacity);
const std::vector<std::string>& auxFiles();
}  // namespace ChatterboxNano

}  // namespace ModelNames
}  // namespace zuruduve
