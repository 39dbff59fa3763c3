/*
 * Checks getRequiredModelNames, which turns a repository and an optional variant text into the set
 * of file names needed. A helper builds the expected set of each repository for the call without a
 * variant, and later tests reuse those sets to show what a variant adds, replaces or leaves alone.
 * Depending on the repository, the variant is matched as exact text, becomes a path or part of
 * one, or is ignored. Where it becomes part of a path, text that would leave the folder must throw
 * UnsafePathError. Luxtts also reads an environment variable, so the tests that ask for its
 * default set that variable first.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/system/PathConfinement.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "zuruduve/ModelNames.hpp"

using namespace zuruduve;
using Names = ModelNames::NameSet;
using ModelNames::getRequiredModelNames;
using platform::system::UnsafePathError;

namespace {

// Expected for four repositories when no variant is given: parakeetV3, parakeetRedux,
// parakeetUltra and rodode2. Changing it changes the expectation for all four.
const Names kV3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
// The seven stage files shared by raveziVud, raveziVudZh and raveziVudJa. Each of these adds
// vocab.json and its own voice file, and raveziVudZh also adds the g2pw model.
const Names kKokoroStages{"KokoroAlbert.mlmodelc",   "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                          "KokoroProsody_v2.mlmodelc", "KokoroNoise_v2.mlmodelc",  "KokoroVocoder.mlmodelc",
                          "KokoroTail_v2.mlmodelc"};

// Takes the base by value, so the insertions go into a copy and the shared constants stay as they
// are for the next caller.
Names with(Names base, std::initializer_list<const char*> extra) {
    for (const char* e : extra) base.insert(e);
    return base;
}

// Builds 4 x 5 = 20 names. The step appears twice in each, as the folder and as the suffix: "ami"
// with "100ms" gives "100ms/ls_eend_ami_100ms.mlmodelc". All four lseend repositories expect the
// full 20, not just the five that carry their own tag.
Names allLsEend() {
    Names s;
    for (const char* v : {"ami", "ch", "dih2", "dih3"})
        for (const char* step : {"100ms", "200ms", "300ms", "400ms", "500ms"})
            s.insert(std::string(step) + "/ls_eend_" + v + "_" + step + ".mlmodelc");
    return s;
}

// What each repository needs when no variant is given.
std::map<Repo::Case, Names> expectedWithoutVariant() {
    // The three parakeetEou cases differ in their subfolder, not in the files they need, so one
    // set serves them all.
    const Names eou{"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
    // The English manager's four: the fused model and metadata.json are optional.
    const Names nemotron{"encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "tokenizer.json"};
    // Shared by the 110m and 0.6b CTC repositories.
    const Names ctc{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"};
    // One encoder and eight synthesizers, from f256 to f2048. Both inflect repositories need all
    // nine when no variant is given, and a variant doesn't narrow the list.
    const Names inflect{"encoder.mlmodelc",           "synthesizer_f256.mlmodelc", "synthesizer_f384.mlmodelc",
                        "synthesizer_f512.mlmodelc",  "synthesizer_f640.mlmodelc", "synthesizer_f768.mlmodelc",
                        "synthesizer_f896.mlmodelc",  "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc"};
    // Keyed by the enumeration. A repeated key in this list would be dropped silently by the map,
    // which then shows up as a size below Repo::caseCount in the first test.
    return {
        {Repo::cuaS1Forms, {"dir_i1_zivuz_fp16_options32.mlmodelc"}},
        {Repo::vad, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::localVqe,
         {"localvqe-v1.3-4.8M-16ms.mlmodelc", "localvqe-v1.3-4.8M-256ms.mlmodelc", "localvqe-v1.2-1.3M-16ms.mlmodelc",
          "localvqe-v1.2-1.3M-256ms.mlmodelc"}},
        {Repo::parakeetV3, kV3Int8},
        {Repo::parakeetRedux, kV3Int8},
        {Repo::parakeetUltra, kV3Int8},
        {Repo::rodode2, kV3Int8},
        {Repo::parakeetV2, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, ctc},
        {Repo::parakeetCtc06b, ctc},
        {Repo::senseVoiceSmall, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::campPlus, {"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"}},
        {Repo::fsmnVad, {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}},
        {Repo::paraformerLargeZh,
         {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
          "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetJa, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou160, eou},
        {Repo::parakeetEou320, eou},
        {Repo::parakeetEou1280, eou},
        {Repo::nemotronStreaming2240, nemotron},
        {Repo::nemotronStreaming1120, nemotron},
        {Repo::nemotronStreaming560, nemotron},
        {Repo::parakeetUnified,
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json"}},
        {Repo::nemotronMultilingual,
         {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
          "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::kokoro, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::raveziVud, with(kKokoroStages, {"vocab.json", "af_heart.bin"})},
        {Repo::raveziVudZh, with(kKokoroStages, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        {Repo::raveziVudJa, with(kKokoroStages, {"vocab.json", "voices/jf_alpha.bin"})},
        {Repo::sortformer,
         {"v3/fp16/Sortformer_v2.mlmodelc", "v3/fp16/Sortformer_v2.1.mlmodelc", "v3/fp16/SortformerNvidiaLow_v2.mlmodelc",
          "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc",
          "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc", "v3/fp16/SortformerEfficient_v2.1.mlmodelc"}},
        {Repo::nemotron3Diarization, {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}},
        {Repo::lseendAmi, allLsEend()},
        {Repo::lseendCallHome, allLsEend()},
        {Repo::lseendDihard2, allLsEend()},
        {Repo::lseendDihard3, allLsEend()},
        {Repo::pocketTts,
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {Repo::multilingualG2p, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml,
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2,
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc", "vocab.json"}},
        {Repo::styletts2,
         {"text_encoder_fp16.mlmodelc", "bert_fp16.mlmodelc", "ref_encoder_fp16.mlmodelc",
          "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
          "decoder_pre_fp16.mlmodelc", "decoder_upsample_fp16.mlmodelc"}},
        {Repo::supertonic3,
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "VectorEstimator.mlmodelc", "Vocoder.mlmodelc",
          "tts.json", "unicode_indexer.json"}},
        {Repo::neuTts,
         {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
          "NeuCodec-Decoder-fp16.mlmodelc"}},
        {Repo::luxtts,
         {"gpu/TextEncoder.mlmodelc", "gpu/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
          "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
        {Repo::inflectMicro, inflect},
        {Repo::inflectNano, inflect},
        {Repo::chatterbox,
         {"T3-Prefill-T256-M1024-fp16.mlmodelc", "T3-Decode-M1024-fp16-stateful.mlmodelc", "Flow-N500-fp16.mlmodelc",
          "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano,
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}},
    };
}

// Repositories whose variant means nothing: any text gives the plain set.
const Repo::Case kIgnoresVariant[] = {
    Repo::cuaS1Forms,      Repo::vad,           Repo::parakeetRedux,         Repo::parakeetUltra,
    Repo::rodode2,         Repo::parakeetV2,    Repo::parakeetCtc110m,       Repo::parakeetCtc06b,
    Repo::campPlus,        Repo::fsmnVad,       Repo::paraformerLargeZh,     Repo::parakeetJa,
    Repo::parakeetEou160,  Repo::parakeetEou320, Repo::parakeetEou1280,      Repo::nemotronStreaming2240,
    Repo::nemotronStreaming1120, Repo::nemotronStreaming560, Repo::nemotronMultilingual, Repo::kokoro,
    Repo::raveziVud,       Repo::raveziVudZh,   Repo::raveziVudJa,           Repo::pocketTts,
    Repo::multilingualG2p, Repo::parakeetTdtCtc110m, Repo::cohereTranscribeCoreml, Repo::neuTts,
    Repo::inflectMicro,    Repo::inflectNano,   Repo::chatterbox,
};

}  // namespace

TEST(RequiredModelNames, EveryRepositoryWithoutVariant) {
    // Without a variant, the luxtts answer depends on this variable, as SynthesisVariants shows.
    // It is fixed here so that a value set on the test machine cannot turn the expected gpu/ files
    // into others.
    testsupport::ScopedEnvironment env("ZURUDUVE_LUXTTS_VARIANT", std::nullopt);
    auto expected = expectedWithoutVariant();
    // Keys are unique, so this size, together with finding each case below, means one entry per
    // repository and none left over.
    ASSERT_EQ(expected.size(), Repo::caseCount);
    for (Repo r : Repo::allCases()) {
        // The map is keyed by Repo::Case, so r converts to its enumeration for the lookup.
        auto it = expected.find(r);
        // Stops the test before it->second is read through an end iterator.
        ASSERT_NE(it, expected.end()) << r.rawValue();
        EXPECT_EQ(getRequiredModelNames(r, std::nullopt), it->second) << r.rawValue();
    }
}

// Covers 31 of the 47 repositories; the other 16 react to a variant and have tests of their own
// below.
TEST(RequiredModelNames, VariantsAreIgnoredWhereTheyMeanNothing) {
    auto expected = expectedWithoutVariant();
    for (Repo::Case c : kIgnoresVariant) {
        Repo r = c;
        // Several of these texts mean something elsewhere: "offline" for diarizer, "int4" for
        // parakeetV3, "extended" for chatterboxNano, "all" for styletts2. The path-like ones throw
        // for repositories that build a path from the variant, but here they must give the plain
        // set without an exception.
        for (const char* v : {"", "offline", "int4", "extended", "all", "../../etc/passwd", "/abs", "x\\y"})
            EXPECT_EQ(getRequiredModelNames(r, std::string(v)), expected[c]) << r.rawValue() << " / " << v;
    }
}

TEST(RequiredModelNames, ParakeetV3EncoderByVariant) {
    // Only the encoder changes with the variant; the other three files are the same in each
    // expectation.
    auto v3 = [](const char* encoder) {
        return Names{"Preprocessor.mlmodelc", encoder, "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
    };
    EXPECT_EQ(getRequiredModelNames(Repo::parakeetV3, std::nullopt), v3("Encoder.mlmodelc"));
    // The int8 encoder is the one without a suffix, so naming "int8" and giving no variant have
    // the same result.
    EXPECT_EQ(getRequiredModelNames(Repo::parakeetV3, "int8"), v3("Encoder.mlmodelc"));
    EXPECT_EQ(getRequiredModelNames(Repo::parakeetV3, "int8-v2"), v3("Encoder_v2.mlmodelc"));
    EXPECT_EQ(getRequiredModelNames(Repo::parakeetV3, "int4"), v3("EncoderInt4.mlmodelc"));
    // Matching is exact and case-sensitive, and unknown text falls back to the default encoder.
    // "../x" does not throw here because it never reaches a path.
    for (const char* other : {"INT4", "int8V2", "", "fp16", "../x"})
        EXPECT_EQ(getRequiredModelNames(Repo::parakeetV3, other), v3("Encoder.mlmodelc")) << other;
}

TEST(RequiredModelNames, CanaryPrecisionByVariant) {
    // Encoder and decoder change precision together, while the preprocessor, projection and
    // vocabulary stay the same.
    auto canary = [](const char* e, const char* d) {
        return Names{"Preprocessor.mlmodelc", "Projection.mlmodelc", e, d, "vocab.json"};
    };
    EXPECT_EQ(getRequiredModelNames(Repo::canary1bV2, std::nullopt), canary("EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc"));
    EXPECT_EQ(getRequiredModelNames(Repo::canary1bV2, "int4"), canary("EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc"));
    // The names without a suffix are the fp16 files here, unlike parakeetV3, where the plain
    // encoder name stands for int8.
    EXPECT_EQ(getRequiredModelNames(Repo::canary1bV2, "fp16"), canary("Encoder.mlmodelc", "Decoder.mlmodelc"));
    EXPECT_EQ(getRequiredModelNames(Repo::canary1bV2, "int8"), canary("EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc"));
    // Upper case does not match, so this falls back to the int4 pair instead of the fp16 one.
    EXPECT_EQ(getRequiredModelNames(Repo::canary1bV2, "FP16"), canary("EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc"));
}

TEST(RequiredModelNames, SenseVoiceLocalVqeAndUnifiedPassTheVariantOn) {
    EXPECT_EQ(getRequiredModelNames(Repo::senseVoiceSmall, "int8"),
              (Names{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}));
    EXPECT_EQ(getRequiredModelNames(Repo::senseVoiceSmall, "fp32"),
              (Names{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}));
    // The fp16 model has no suffix and is also what the call without a variant returns; int8 and
    // fp32 each put their own suffix on the model and keep the preprocessor.
    EXPECT_EQ(getRequiredModelNames(Repo::senseVoiceSmall, "fp16"),
              (Names{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}));
    // A version together with a frame length narrows the four default files to one.
    EXPECT_EQ(getRequiredModelNames(Repo::localVqe, "v1.2-16ms"), (Names{"localvqe-v1.2-1.3M-16ms.mlmodelc"}));
    // A version alone is not a full selection, so all four files come back, not just the two for
    // v1.3.
    EXPECT_EQ(getRequiredModelNames(Repo::localVqe, "v1.3").size(), 4u);
    // Copied into a local because the map is a temporary that is gone after this statement. This
    // base set names no encoder.
    const Names base = expectedWithoutVariant()[Repo::parakeetUnified];
    // "offline" adds one encoder to the base set, int8 unless "-fp16" follows.
    EXPECT_EQ(getRequiredModelNames(Repo::parakeetUnified, "offline-fp16"),
              with(base, {"parakeet_unified_encoder.mlmodelc"}));
    EXPECT_EQ(getRequiredModelNames(Repo::parakeetUnified, "offline"),
              with(base, {"parakeet_unified_encoder_int8.mlmodelc"}));
    // A precision without "offline" adds nothing, so the set still names no encoder.
    EXPECT_EQ(getRequiredModelNames(Repo::parakeetUnified, "fp16"), base);
}

TEST(RequiredModelNames, DiarizerOfflineOnlyByExactText) {
    // The two sets have no name in common, so mistaking one mode for the other would ask for
    // entirely different files.
    const Names online{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
    const Names offline{"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
                        "plda-parameters.json"};
    EXPECT_EQ(getRequiredModelNames(Repo::diarizer, "offline"), offline);
    // A different case or a trailing space is enough to miss the match, and the answer is then the
    // online set, not an error.
    for (const char* other : {"Offline", "OFFLINE", "offline ", "", "online"})
        EXPECT_EQ(getRequiredModelNames(Repo::diarizer, other), online) << other;
}

TEST(RequiredModelNames, FileVariantsOfTheDiarizers) {
    // For sortformer the variant is itself the file to require and replaces the whole default set
    // of seven.
    EXPECT_EQ(getRequiredModelNames(Repo::sortformer, "v3/fp16/Sortformer_v2.1.mlmodelc"),
              (Names{"v3/fp16/Sortformer_v2.1.mlmodelc"}));
    // The name is not compared with the known models, so an unlisted one is returned unchanged.
    EXPECT_EQ(getRequiredModelNames(Repo::sortformer, "anything.bin"), (Names{"anything.bin"}));
    EXPECT_EQ(getRequiredModelNames(Repo::nemotron3Diarization, "nemotron3_diar.mlmodelc"),
              (Names{"nemotron3_diar.mlmodelc"}));
    // The lseend repositories append ".mlmodelc" to the variant. The tag in the name is not tied
    // to the repository: an "ami" file is accepted for all four.
    for (Repo::Case c : {Repo::lseendAmi, Repo::lseendCallHome, Repo::lseendDihard2, Repo::lseendDihard3})
        EXPECT_EQ(getRequiredModelNames(c, "100ms/ls_eend_ami_100ms"), (Names{"100ms/ls_eend_ami_100ms.mlmodelc"}));
}

TEST(RequiredModelNames, PathVariantsThatLeaveTheFolderAreRefused) {
    // Parent steps at the start or in the middle, an absolute path, an empty component and a
    // backslash. Each must throw whether the repository uses the variant as the whole path or only
    // as a part of it.
    const char* bad[] = {"../../.ssh/id_rsa", "/etc/passwd", "a//b", "a\\b", "v3/../../x", "../x"};
    for (Repo::Case c : {Repo::sortformer, Repo::nemotron3Diarization, Repo::lseendAmi, Repo::lseendDihard3,
                         Repo::luxtts}) {
        for (const char* v : bad)
            EXPECT_THROW(getRequiredModelNames(c, std::string(v)), UnsafePathError) << Repo(c).rawValue() << " / " << v;
        // The length is given explicitly because a string built from the bare literal would end at
        // the NUL and pass a harmless "a".
        EXPECT_THROW(getRequiredModelNames(c, std::string("a\0b", 3)), UnsafePathError) << Repo(c).rawValue();
    }
    // Used as the path itself, these name the folder or nothing at all.
    for (Repo::Case c : {Repo::sortformer, Repo::nemotron3Diarization, Repo::luxtts})
        for (const char* v : {"", ".", "x/"})
            EXPECT_THROW(getRequiredModelNames(c, std::string(v)), UnsafePathError) << Repo(c).rawValue() << " / " << v;
    // With ".mlmodelc" appended they become ordinary names inside the folder.
    EXPECT_EQ(getRequiredModelNames(Repo::lseendAmi, "x/"), (Names{"x/.mlmodelc"}));
    // The result is a single component, "..mlmodelc". It starts with two dots but is not "..", so
    // it does not climb to the parent folder.
    EXPECT_EQ(getRequiredModelNames(Repo::lseendAmi, "."), (Names{"..mlmodelc"}));
    // The text after the prefix goes into a path, as "dyn-int8" shows below, so slashes in it can
    // create separate ".." components. Those must be refused.
    EXPECT_THROW(getRequiredModelNames(Repo::supertonic3, "dyn-../../../x"), UnsafePathError);
    EXPECT_THROW(getRequiredModelNames(Repo::supertonic3, "ane-/../../x"), UnsafePathError);
    // The ANE bucket prefix keeps "..": the component is "VectorEstimator_L128_..", which stays inside.
    EXPECT_EQ(getRequiredModelNames(Repo::supertonic3, "ane-..").size(), 8u);
}

// A size such as "t64" replaces the default set with two files, while "all" extends it: 8 default
// files plus 3 sizes of 2 models make 14. Other text, including a size that is not offered, gives
// the 8 defaults.
TEST(RequiredModelNames, StyleTts2Selection) {
    const Names base = expectedWithoutVariant()[Repo::styletts2];
    Names all = with(base, {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                            "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                            "fused_diffusion_sampler_fp16_t256.mlmodelc"});
    EXPECT_EQ(getRequiredModelNames(Repo::styletts2, "all"), all);
    EXPECT_EQ(getRequiredModelNames(Repo::styletts2, "t64"),
              (Names{"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}));
    EXPECT_EQ(getRequiredModelNames(Repo::styletts2, "t128"),
              (Names{"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}));
    EXPECT_EQ(getRequiredModelNames(Repo::styletts2, "t256"),
              (Names{"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}));
    for (const char* other : {"t100", "ALL", "T64", ""})
        EXPECT_EQ(getRequiredModelNames(Repo::styletts2, other), base) << other;
}

TEST(RequiredModelNames, SynthesisVariants) {
    // Eight names, two more than the six returned without a variant.
    EXPECT_EQ(getRequiredModelNames(Repo::supertonic3, "ane-int8").size(), 8u);
    // Text after "dyn-" becomes the suffix of the vector estimator, which then comes from the
    // VectorEstimatorVariants folder.
    EXPECT_TRUE(getRequiredModelNames(Repo::supertonic3, "dyn-int8").count(
        "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"));
    // Without an "ane-" or "dyn-" prefix the precision selects nothing and the plain set comes
    // back.
    EXPECT_EQ(getRequiredModelNames(Repo::supertonic3, "int8"), expectedWithoutVariant()[Repo::supertonic3]);

    // The variant replaces "gpu" as the folder of the text encoder and the decoder only; the
    // vocoders, tokens and config keep their places.
    EXPECT_EQ(getRequiredModelNames(Repo::luxtts, "ane"),
              (Names{"ane/TextEncoder.mlmodelc", "ane/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                     "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}));
    {
        // The environment value is trimmed and lower-cased before use, so " ANE\n" acts as "ane".
        // The braces end this setting before the checks that follow.
        testsupport::ScopedEnvironment env("ZURUDUVE_LUXTTS_VARIANT", " ANE\n");
        // The variable decides only because no variant is passed.
        EXPECT_TRUE(getRequiredModelNames(Repo::luxtts, std::nullopt).count("ane/FmDecoder.mlmodelc"));
    }

    // Two files change and both double in size: N500 becomes N1000 and T1000 becomes T2000. The
    // T3Nano pair stays the same.
    EXPECT_EQ(getRequiredModelNames(Repo::chatterboxNano, "extended"),
              (Names{"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
                     "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"}));
    // Only the exact text "extended" switches. The name "standard" needs no handling of its own,
    // as unmatched text already gives the default files.
    for (const char* other : {"standard", "Extended", "", "long"})
        EXPECT_EQ(getRequiredModelNames(Repo::chatterboxNano, other), expectedWithoutVariant()[Repo::chatterboxNano])
            << other;
}

TEST(RequiredModelNames, ResultsAreFreshCopies) {
    Names a = getRequiredModelNames(Repo::vad, std::nullopt);
    // Adding one name and removing another must both stay in the caller's set, so that one caller
    // cannot change what the next one is told to require.
    a.insert("extra.mlmodelc");
    a.erase("silero-vad-unified-256ms-v6.2.1.mlmodelc");
    EXPECT_EQ(getRequiredModelNames(Repo::vad, std::nullopt), (Names{"silero-vad-unified-256ms-v6.2.1.mlmodelc"}));
    // The list behind the answer has to be unchanged too, not just the next result.
    EXPECT_EQ(ModelNames::VAD::requiredModels(), (Names{"silero-vad-unified-256ms-v6.2.1.mlmodelc"}));
}

// Complements the variant tests above: the names returned by default must themselves pass the
// relative path check, so a new constant with a leading slash or a ".." component fails here.
TEST(RequiredModelNames, EveryRequiredNameIsASafeRelativePath) {
    // Fixed again because the luxtts names would otherwise take their folder from the environment
    // of the test machine.
    testsupport::ScopedEnvironment env("ZURUDUVE_LUXTTS_VARIANT", std::nullopt);
    for (Repo r : Repo::allCases())
        for (const auto& name : getRequiredModelNames(r, std::nullopt))
            EXPECT_TRUE(platform::system::isSafeRelativePath(name)) << r.rawValue() << ": " << name;
}
