/*
 * Checks how a choice of precision, variant, chunk length or placement turns into model file names
 * and into the set of files a model needs. The tests compare complete sets and literal paths,
 * because a single wrong name would make a lookup miss its file. Selectors differ in how they
 * treat unknown text: some fall back to a default set, some use it as a folder or name part, and
 * those refuse text that would lead out of the model folder. Default choices can also depend on
 * the environment, which the LuxTTS test sets for itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/system/PathConfinement.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerConfig.hpp"
#include "zuruduve/ModelNames.hpp"

using namespace zuruduve;
using Names = ModelNames::NameSet;
using platform::system::UnsafePathError;

TEST(ModelNamesSelectors, ParakeetEncoderPrecision) {
    // The rows stand in the order of allCases(), which the loop below checks by index.
    struct Row {
        ParakeetEncoderPrecision precision;
        const char* raw;
        const char* file;
    } rows[] = {
        {ParakeetEncoderPrecision::int8, "int8", "Encoder.mlmodelc"},
        {ParakeetEncoderPrecision::int8V2, "int8-v2", "Encoder_v2.mlmodelc"},
        {ParakeetEncoderPrecision::int4, "int4", "EncoderInt4.mlmodelc"},
    };
    const auto& all = ParakeetEncoderPrecision::allCases();
    // Stops the test on a wrong count, since the loop indexes both lists up to 3.
    ASSERT_EQ(all.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i], rows[i].precision);
        EXPECT_EQ(rows[i].precision.rawValue(), rows[i].raw);
        EXPECT_EQ(rows[i].precision.encoderFileName(), rows[i].file);
        EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue(rows[i].raw), rows[i].precision);
        // The precision changes only the encoder; the other three files stay the same.
        EXPECT_EQ(ModelNames::ASR::requiredModelsV3(rows[i].precision),
                  (Names{"Preprocessor.mlmodelc", rows[i].file, "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}));
    }
    // "int8V2" is the enumerator's name, while the raw value is "int8-v2". The rest differ only in
    // case or are empty, and matching is exact.
    for (const char* bad : {"int8V2", "INT8", "Int4", "", "int8-V2"})
        EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue(bad), std::nullopt) << bad;
}

TEST(ModelNamesSelectors, CanaryPrecisionSets) {
    EXPECT_EQ(CanaryPrecision(CanaryPrecision::int4).rawValue(), "int4");
    EXPECT_EQ(CanaryPrecision(CanaryPrecision::fp16).rawValue(), "fp16");
    EXPECT_EQ(CanaryPrecision(CanaryPrecision::int8).rawValue(), "int8");
    EXPECT_EQ(CanaryPrecision::allCases()[0], CanaryPrecision::int4);
    EXPECT_EQ(CanaryPrecision::allCases()[2], CanaryPrecision::int8);
    EXPECT_EQ(CanaryPrecision::fromRawValue("FP16"), std::nullopt);
    // Encoder and decoder change together with the precision. fp16 is the one without a suffix in
    // its file names, so a missing suffix does not mean a missing precision.
    struct Row {
        CanaryPrecision precision;
        const char* encoder;
        const char* decoder;
    } rows[] = {
        {CanaryPrecision::int4, "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc"},
        {CanaryPrecision::fp16, "Encoder.mlmodelc", "Decoder.mlmodelc"},
        {CanaryPrecision::int8, "EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ModelNames::Canary::requiredModels(r.precision),
                  (Names{"Preprocessor.mlmodelc", "Projection.mlmodelc", r.encoder, r.decoder, "vocab.json"}));
}

TEST(ModelNamesSelectors, SenseVoicePrecisionIsExact) {
    // The fallback set. Only the model file depends on the precision; the preprocessor is shared.
    const Names plain{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"};
    EXPECT_EQ(ModelNames::SenseVoice::requiredModels(std::string("int8")),
              (Names{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}));
    EXPECT_EQ(ModelNames::SenseVoice::requiredModels(std::string("fp32")),
              (Names{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}));
    // Anything but exactly "int8" or "fp32" selects the plain model without an error, even "int8 "
    // with a trailing space.
    for (const char* other : {"fp16", "INT8", "int8 ", ""})
        EXPECT_EQ(ModelNames::SenseVoice::requiredModels(std::string(other)), plain) << other;
    EXPECT_EQ(ModelNames::SenseVoice::requiredModels(std::nullopt), plain);
}

TEST(ModelNamesSelectors, ParakeetUnified) {
    using P = UnifiedEncoderPrecision;
    namespace U = ModelNames::ParakeetUnified;
    EXPECT_EQ(U::offlineEncoderFile(P::int8), "parakeet_unified_encoder_int8.mlmodelc");
    EXPECT_EQ(U::offlineEncoderFile(P::fp16), "parakeet_unified_encoder.mlmodelc");
    // This context has its own named constants, while other contexts, as in "35_6_6" below, are
    // built into the file name.
    EXPECT_EQ(U::streamingEncoderFile(P::int8, "70_13_13"), U::streamingEncoderInt8File);
    EXPECT_EQ(U::streamingEncoderFile(P::fp16, "70_13_13"), U::streamingEncoderFp16File);
    EXPECT_EQ(U::streamingEncoderFile(P::int8, "35_6_6"), "parakeet_unified_encoder_streaming_35_6_6_int8.mlmodelc");
    // The context text becomes part of a path, so text with parent folders is refused with an
    // exception.
    EXPECT_THROW(U::streamingEncoderFile(P::fp16, "x/../../../etc"), UnsafePathError);

    // The files needed whatever the variant; no encoder is among them.
    const Names base{"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc",
                     "vocab.json", "metadata.json"};
    // Works on a copy, so base stays unchanged for the later comparisons.
    auto with = [&](const char* extra) {
        Names s = base;
        s.insert(extra);
        return s;
    };
    EXPECT_EQ(U::requiredModels(std::nullopt), base);
    // A precision alone adds no encoder; the variant has to begin with "offline".
    EXPECT_EQ(U::requiredModels(std::string("fp16")), base);
    EXPECT_EQ(U::requiredModels(std::string("streaming")), base);
    // Without a precision, offline means int8, the same as "offline-int8" below.
    EXPECT_EQ(U::requiredModels(std::string("offline")), with("parakeet_unified_encoder_int8.mlmodelc"));
    EXPECT_EQ(U::requiredModels(std::string("offline-fp16")), with("parakeet_unified_encoder.mlmodelc"));
    EXPECT_EQ(U::requiredModels(std::string("offline-int8")), with("parakeet_unified_encoder_int8.mlmodelc"));
    // The hyphen is not required: the prefix and the fp16 ending are enough.
    EXPECT_EQ(U::requiredModels(std::string("offlinefp16")), with("parakeet_unified_encoder.mlmodelc"));
    // The prefix is case-sensitive, so this counts as an unknown variant and gets the base set.
    EXPECT_EQ(U::requiredModels(std::string("Offline-fp16")), base);
}

TEST(ModelNamesSelectors, LocalVqe) {
    namespace L = ModelNames::LocalVQE;
    // The size in the name, 4.8M or 1.3M, follows from the variant; the caller passes only variant
    // and chunk.
    EXPECT_EQ(L::modelFile(LocalVqeVariant::v13, LocalVqeChunk::realtime16ms), "localvqe-v1.3-4.8M-16ms.mlmodelc");
    EXPECT_EQ(L::modelFile(LocalVqeVariant::v12, LocalVqeChunk::batch256ms), "localvqe-v1.2-1.3M-256ms.mlmodelc");
    // The key leaves out the size, so a key and a file name cannot be turned into each other by
    // adding an extension.
    EXPECT_EQ(L::variantKey(LocalVqeVariant::v12, LocalVqeChunk::batch256ms), "v1.2-256ms");
    EXPECT_EQ(L::variantKey(LocalVqeVariant::v13, LocalVqeChunk::realtime16ms), "v1.3-16ms");
    // The list runs through the chunks of v1.3 first and then those of v1.2; as a vector, its
    // order is compared too.
    EXPECT_EQ(L::allModels(),
              (std::vector<std::string>{"localvqe-v1.3-4.8M-16ms.mlmodelc", "localvqe-v1.3-4.8M-256ms.mlmodelc",
                                        "localvqe-v1.2-1.3M-16ms.mlmodelc", "localvqe-v1.2-1.3M-256ms.mlmodelc"}));
    // The two iterators come from separate calls, so allModels() must return the same container
    // both times.
    const Names all(L::allModels().begin(), L::allModels().end());
    // Only a complete, exactly spelled key narrows the set to one file. "v1.3" without a chunk
    // gives all four files, not the two of that version.
    struct Row {
        std::optional<std::string> variant;
        Names expected;
    } rows[] = {
        {std::string("v1.3-16ms"), {"localvqe-v1.3-4.8M-16ms.mlmodelc"}},
        {std::string("v1.3-256ms"), {"localvqe-v1.3-4.8M-256ms.mlmodelc"}},
        {std::string("v1.2-16ms"), {"localvqe-v1.2-1.3M-16ms.mlmodelc"}},
        {std::string("v1.2-256ms"), {"localvqe-v1.2-1.3M-256ms.mlmodelc"}},
        {std::string("v1.3"), all},
        {std::string("V1.3-16ms"), all},
        {std::string(""), all},
        {std::nullopt, all},
    };
    for (const auto& r : rows) EXPECT_EQ(L::requiredModels(r.variant), r.expected) << r.variant.value_or("<none>");
}

TEST(ModelNamesSelectors, SortformerVariants) {
    namespace S = ModelNames::Sortformer;
    // The rows follow allCases(). The v2 and v2.1 forms of a variant share their numbers, so a
    // configuration's numbers cannot tell the two apart.
    struct Row {
        S::Variant variant;
        const char* name;
        int chunkLen, rightContext, fifoLen, updatePeriod;
    } rows[] = {
        {S::Variant::fastV2, "Sortformer_v2", 6, 7, 40, 31},
        {S::Variant::fastV2_1, "Sortformer_v2.1", 6, 7, 40, 31},
        {S::Variant::balancedV2, "SortformerNvidiaLow_v2", 6, 7, 188, 144},
        {S::Variant::balancedV2_1, "SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
        {S::Variant::highContextV2, "SortformerNvidiaHigh_v2", 340, 40, 40, 340},
        {S::Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
        {S::Variant::efficientV2_1, "SortformerEfficient_v2.1", 25, 7, 40, 31},
    };
    const auto& all = S::Variant::allCases();
    // Makes a newly added variant fail here until it gets a row, and keeps the index below within
    // the table.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& r = rows[i];
        // Adds the variant's name to failure messages, which would otherwise show only the
        // repeated loop body.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(all[i], r.variant);
        EXPECT_EQ(r.variant.name(), r.name);
        // fp16 is the precision used when none is passed; the precision selects the folder and
        // leaves the file name alone.
        EXPECT_EQ(r.variant.fileName(), std::string("v3/fp16/") + r.name + ".mlmodelc");
        EXPECT_EQ(r.variant.fileName(S::ModelPrecision::palettized), std::string("v3/palettized/") + r.name + ".mlmodelc");
        EXPECT_EQ(S::bundle(r.variant), r.variant.fileName());
        EXPECT_EQ(S::bundle(r.variant, S::ModelPrecision::palettized), r.variant.fileName(S::ModelPrecision::palettized));

        SortformerConfig c = r.variant.defaultConfiguration();
        // Must hold before the optional is dereferenced on the next line.
        ASSERT_TRUE(c.modelVariant);
        EXPECT_EQ(*c.modelVariant, r.variant);
        EXPECT_EQ(c.precision, S::ModelPrecision::fp16);
        // From here on, values that come from the row differ between variants, and the literal
        // ones are shared by all seven.
        EXPECT_EQ(c.numSpeakers, 4);
        EXPECT_EQ(c.preEncoderDims, 512);
        EXPECT_EQ(c.subsamplingFactor, 8);
        EXPECT_EQ(c.chunkLen, r.chunkLen);
        EXPECT_EQ(c.chunkLeftContext, 1);
        EXPECT_EQ(c.chunkRightContext, r.rightContext);
        EXPECT_EQ(c.fifoLen, r.fifoLen);
        EXPECT_EQ(c.spkcacheLen, 188);
        EXPECT_EQ(c.spkcacheUpdatePeriod, r.updatePeriod);
        EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
        EXPECT_FALSE(c.debugMode);
        EXPECT_EQ(c.sampleRate, 16000);
        EXPECT_EQ(c.melWindow, 400);
        EXPECT_EQ(c.melStride, 160);
        EXPECT_EQ(c.melFeatures, 128);
        EXPECT_EQ(c.silenceThreshold, 0.2f);
        EXPECT_EQ(c.predScoreThreshold, 0.25f);
        EXPECT_EQ(c.scoresBoostLatest, 0.05f);
        EXPECT_EQ(c.strongBoostRate, 0.75f);
        EXPECT_EQ(c.weakBoostRate, 1.5f);
        EXPECT_EQ(c.minPosScoresRate, 0.5f);
        EXPECT_EQ(c.maxIndex, 99999);
        // A variant has to accept the configuration it produced itself.
        EXPECT_TRUE(r.variant.isCompatible(c));
        // Given a configuration, the bundle comes from its stored variant and precision, not from
        // its numbers.
        EXPECT_EQ(S::bundle(c), r.variant.fileName());
    }
    EXPECT_EQ(S::Variant(S::defaultVariant), S::Variant::fastV2_1);
    // The default bundle is a constant of its own, so it has to be kept in step with the default
    // variant.
    EXPECT_EQ(S::Variant(S::defaultVariant).fileName(), S::defaultBundle);
    // The offline bundle belongs to no variant in the table above; only the precision can be
    // chosen.
    EXPECT_EQ(S::offlineBundle(S::ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(S::offlineBundle(S::ModelPrecision::palettized), "v3/palettized/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(S::Variant(S::Variant::efficientV2_1).fileName(S::ModelPrecision::palettized),
              "v3/palettized/SortformerEfficient_v2.1.mlmodelc");
}

TEST(ModelNamesSelectors, SortformerPrecisionAndBundleOfConfig) {
    namespace S = ModelNames::Sortformer;
    EXPECT_EQ(S::ModelPrecision(S::ModelPrecision::fp16).rawValue(), "fp16");
    EXPECT_EQ(S::ModelPrecision(S::ModelPrecision::palettized).subdirectory(), "v3/palettized");
    EXPECT_EQ(S::ModelPrecision::fromRawValue("palettized"), S::ModelPrecision::palettized);
    EXPECT_EQ(S::ModelPrecision::fromRawValue("int8"), std::nullopt);
    EXPECT_EQ(S::ModelPrecision::fromRawValue("FP16"), std::nullopt);
    EXPECT_EQ(S::ModelPrecision::allCases()[1], S::ModelPrecision::palettized);

    SortformerConfig handMade;
    // A configuration built by hand stores no variant, so there is no bundle to name and the
    // result is empty.
    EXPECT_EQ(S::bundle(handMade), std::nullopt);
    SortformerConfig pal = S::Variant(S::Variant::balancedV2).defaultConfiguration();
    // Changing this field after the fact is enough to switch the folder of the bundle.
    pal.precision = S::ModelPrecision::palettized;
    EXPECT_EQ(S::bundle(pal), "v3/palettized/SortformerNvidiaLow_v2.mlmodelc");
}

TEST(ModelNamesSelectors, SortformerCompatibility) {
    namespace S = ModelNames::Sortformer;
    // The numbers behind the comparison: (6 + 1 + 7) x 8 = 112 frames, a FIFO of 40 and a speaker
    // cache of 188.
    SortformerConfig fast = S::Variant(S::Variant::fastV2).defaultConfiguration();
    EXPECT_TRUE(S::Variant(S::Variant::fastV2).isCompatible(fast));
    // The v2.1 form has the same numbers and so accepts a v2 configuration.
    EXPECT_TRUE(S::Variant(S::Variant::fastV2_1).isCompatible(fast));
    EXPECT_FALSE(S::Variant(S::Variant::balancedV2).isCompatible(fast));  // FIFO 40 against 188

    SortformerConfig c;  // 25 + 1 + 7 = 33 frames x 8 = 264
    c.chunkLen = 25;
    c.chunkLeftContext = 1;
    c.chunkRightContext = 7;
    c.subsamplingFactor = 8;
    c.fifoLen = 40;
    c.spkcacheLen = 188;
    // The frame total of 264 fits only efficientV2_1. The fast variants share the FIFO length of
    // 40 but need 112 frames, and the high-context ones need (340 + 1 + 40) x 8 = 3048.
    for (auto v : S::Variant::allCases()) EXPECT_EQ(v.isCompatible(c), v == S::Variant::efficientV2_1) << v.name();

    // Only the frame total counts, not how it splits.
    SortformerConfig shifted = fast;
    // 5 + 2 + 7 is 14, the same as 6 + 1 + 7, so the total stays at 112.
    shifted.chunkLen = 5;
    shifted.chunkLeftContext = 2;
    EXPECT_TRUE(S::Variant(S::Variant::fastV2).isCompatible(shifted));
    // Update period, precision and stored variant are not compared.
    SortformerConfig other = fast;
    other.spkcacheUpdatePeriod = 999;
    other.precision = S::ModelPrecision::palettized;
    // The stored variant contradicts the numbers, and the numbers decide.
    other.modelVariant = S::Variant::highContextV2;
    EXPECT_TRUE(S::Variant(S::Variant::fastV2).isCompatible(other));
    SortformerConfig cache = fast;
    // One less than the 188 of the variant: the cache length must match exactly, a near value does
    // not do.
    cache.spkcacheLen = 187;
    EXPECT_FALSE(S::Variant(S::Variant::fastV2).isCompatible(cache));
    // Overflowing values answer false.
    SortformerConfig huge = fast;
    // With the left context of 1 the sum is 4294967295, beyond a 32-bit int even before
    // multiplying. The comparison needs wider arithmetic, as signed overflow is undefined in C++.
    huge.chunkLen = 2147483647;
    huge.chunkRightContext = 2147483647;
    huge.subsamplingFactor = 2147483647;
    EXPECT_FALSE(S::Variant(S::Variant::fastV2).isCompatible(huge));
}

TEST(ModelNamesSelectors, LsEend) {
    namespace L = ModelNames::LSEEND;
    // The short text goes into names and paths and is not always the enumerator's name: callhome
    // is "ch" and dihard2 is "dih2".
    struct Row {
        L::Variant variant;
        const char* shortText;
        const char* name;
        Repo repo;
    } rows[] = {
        {L::Variant::ami, "ami", "ls_eend_ami", Repo::lseendAmi},
        {L::Variant::callhome, "ch", "ls_eend_ch", Repo::lseendCallHome},
        {L::Variant::dihard2, "dih2", "ls_eend_dih2", Repo::lseendDihard2},
        {L::Variant::dihard3, "dih3", "ls_eend_dih3", Repo::lseendDihard3},
    };
    ASSERT_EQ(L::Variant::allCases().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(L::Variant::allCases()[i], r.variant);
        EXPECT_EQ(r.variant.shortText(), r.shortText);
        EXPECT_EQ(r.variant.name(), r.name);
        // The description is the same text as the name, without a step.
        EXPECT_EQ(r.variant.description(), r.name);
        EXPECT_EQ(r.variant.repo(), r.repo);
    }
    const char* steps[] = {"100ms", "200ms", "300ms", "400ms", "500ms"};
    ASSERT_EQ(L::StepSize::allCases().size(), 5u);
    // Raw values start at 1 and count in units of 100 ms, so raw 3 is "300ms" and sits at index 2.
    for (int raw = 1; raw <= 5; ++raw) {
        auto step = L::StepSize::fromRawValue(raw);
        ASSERT_TRUE(step);
        EXPECT_EQ(step->rawValue(), raw);
        EXPECT_EQ(step->description(), steps[raw - 1]);
        EXPECT_EQ(L::StepSize::allCases()[static_cast<std::size_t>(raw - 1)], *step);
    }
    // Just outside both ends, and further off: numbers without a step give an empty optional and
    // are not clamped.
    for (int bad : {0, 6, -1, 100}) EXPECT_EQ(L::StepSize::fromRawValue(bad), std::nullopt) << bad;
    EXPECT_EQ(L::StepSize::fromRawValue(5), L::StepSize::step500ms);

    L::Variant ch = L::Variant::callhome;
    EXPECT_EQ(ch.name(L::StepSize::step300ms), "ls_eend_ch_300ms");
    // The step appears twice, as the folder and as the end of the file name.
    EXPECT_EQ(ch.fileName(L::StepSize::step300ms), "300ms/ls_eend_ch_300ms.mlmodelc");
    // A bundle is a list, here with a single path.
    EXPECT_EQ(L::bundle(ch, L::StepSize::step300ms), (std::vector<std::string>{"300ms/ls_eend_ch_300ms.mlmodelc"}));
    EXPECT_EQ(L::Variant(L::defaultVariant), L::Variant::dihard3);
    EXPECT_EQ(L::StepSize(L::defaultStep), L::StepSize::step100ms);
    EXPECT_EQ(L::defaultBundle(), (std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"}));

    // Builds the full set from the parts, 4 variants times 5 steps, independently of the functions
    // tested above.
    Names expected;
    for (const char* v : {"ami", "ch", "dih2", "dih3"})
        for (const char* s : steps)
            expected.insert(std::string(s) + "/ls_eend_" + v + "_" + s + ".mlmodelc");
    EXPECT_EQ(L::requiredModels(), expected);
    // The count shows that the 20 paths are distinct, since a set would merge duplicates.
    EXPECT_EQ(L::requiredModels().size(), 20u);
    EXPECT_TRUE(L::requiredModels().count("500ms/ls_eend_ami_500ms.mlmodelc"));
    EXPECT_TRUE(L::requiredModels().count("100ms/ls_eend_ami_100ms.mlmodelc"));
}

TEST(ModelNamesSelectors, PocketTts) {
    namespace P = ModelNames::PocketTTS;
    // Without an argument the precision is fp16.
    EXPECT_EQ(P::flowlmStepFile(), "flowlm_step.mlmodelc");
    EXPECT_EQ(P::flowlmStepFile(PocketTtsPrecision::fp16), "flowlm_step.mlmodelc");
    // The int8 file is marked by "v2" rather than by its precision, so the name alone does not
    // reveal it.
    EXPECT_EQ(P::flowlmStepFile(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
    const Names gpuFp16{"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
                        "mimi_decoder.mlmodelc", "constants_bin"};
    const Names gpuInt8{"cond_prefill.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder_fused.mlmodelc",
                        "mimi_decoder.mlmodelc", "constants_bin"};
    // This placement has its own prefill and step models; the flow decoder, the mimi decoder and
    // the constants are shared with the GPU sets.
    const Names ane{"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                    "mimi_decoder.mlmodelc", "constants_bin"};
    // A single state model stands in for prefill, step and flow decoder, leaving three entries.
    const Names aneState{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"};
    EXPECT_EQ(P::requiredModels(), gpuFp16);
    EXPECT_EQ(P::requiredModels(PocketTtsPrecision::fp16), gpuFp16);
    EXPECT_EQ(P::requiredModels(PocketTtsPrecision::int8), gpuInt8);
    EXPECT_EQ(P::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu), gpuInt8);
    // int8 replaces the fp16 step file instead of adding to it.
    EXPECT_FALSE(P::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu).count("flowlm_step.mlmodelc"));
    // For these two placements the precision has no effect: fp16 and int8 ask for the same files.
    for (auto p : {PocketTtsPrecision::fp16, PocketTtsPrecision::int8}) {
        EXPECT_EQ(P::requiredModels(p, PocketTtsModelPlacement::ane), ane);
        EXPECT_EQ(P::requiredModels(p, PocketTtsModelPlacement::aneState), aneState);
    }
}

TEST(ModelNamesSelectors, StyleTts2Buckets) {
    namespace S = ModelNames::StyleTTS2;
    EXPECT_EQ(S::bucketModels(64), (Names{"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}));
    EXPECT_EQ(S::bucketModels(128), (Names{"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}));
    EXPECT_EQ(S::bucketModels(256), (Names{"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}));
    // Only the exact sizes 64, 128 and 256 exist. 63 is not rounded up to 64, and other values
    // give an empty set rather than an exception, so a caller has to check for it.
    for (int t : {100, 0, -64, 512, 63}) EXPECT_TRUE(S::bucketModels(t).empty()) << t;
}

TEST(ModelNamesSelectors, InflectSynthesizerFiles) {
    // The name is formed from the number without checking it, so a valid-looking name does not
    // mean the file is among the required models. A negative number goes through as well.
    EXPECT_EQ(ModelNames::Inflect::synthesizerFile(100), "synthesizer_f100.mlmodelc");
    EXPECT_FALSE(ModelNames::Inflect::requiredModels().count("synthesizer_f100.mlmodelc"));
    EXPECT_EQ(ModelNames::Inflect::synthesizerFile(2048), "synthesizer_f2048.mlmodelc");
    EXPECT_EQ(ModelNames::Inflect::synthesizerFile(-1), "synthesizer_f-1.mlmodelc");
    EXPECT_EQ(ModelNames::Inflect::requiredModels().size(), 9u);
}

TEST(ModelNamesSelectors, LuxTtsVariantOverride) {
    namespace L = ModelNames::LuxTts;
    // Only the text encoder and the decoder lie in the variant's folder; both vocoders, the tokens
    // and the configuration are the same for every variant.
    auto filesFor = [](const std::string& v) {
        return Names{v + "/TextEncoder.mlmodelc", v + "/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                     "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"};
    };
    {
        // Clears the variable so that a value set on the machine running the tests cannot change
        // the defaults. Each setting gets its own block, which keeps it from reaching into the
        // next case.
        testsupport::ScopedEnvironment env("ZURUDUVE_LUXTTS_VARIANT", std::nullopt);
        EXPECT_EQ(L::variantOverride(), std::nullopt);
        EXPECT_EQ(L::defaultVariant(), "gpu");
        EXPECT_EQ(L::requiredFiles(std::nullopt), filesFor("gpu"));
        EXPECT_EQ(L::requiredFiles(std::string("ane")), filesFor("ane"));
        // A caller's variant is used without checking it against gpu and ane.
        EXPECT_EQ(L::requiredFiles(std::string("cpu-x")), filesFor("cpu-x"));
        EXPECT_EQ(L::textEncoderFile("gpu"), "gpu/TextEncoder.mlmodelc");
        EXPECT_EQ(L::fmDecoderFile("ane"), "ane/FmDecoder.mlmodelc");
    }
    {
        // Surrounding white space is removed and case is ignored, so this reads as "ane".
        testsupport::ScopedEnvironment env("ZURUDUVE_LUXTTS_VARIANT", "  ANE \n");
        EXPECT_EQ(L::variantOverride(), "ane");
        EXPECT_EQ(L::defaultVariant(), "ane");
        // With no variant from the caller, the override decides.
        EXPECT_EQ(L::requiredFiles(std::nullopt), filesFor("ane"));
        EXPECT_EQ(L::requiredFiles(std::string("gpu")), filesFor("gpu"));  // the caller's variant wins
    }
    // The whole value must be "gpu" or "ane". Others, such as "anee" or both words together, count
    // as not set, and the default stays gpu.
    for (const char* other : {"cpu", "", "gpu ane", "anee"}) {
        testsupport::ScopedEnvironment env("ZURUDUVE_LUXTTS_VARIANT", other);
        EXPECT_EQ(L::variantOverride(), std::nullopt) << other;
        EXPECT_EQ(L::requiredFiles(std::nullopt), filesFor("gpu")) << other;
    }
    {
        // A leading tab is trimmed as well, and mixed case is accepted.
        testsupport::ScopedEnvironment env("ZURUDUVE_LUXTTS_VARIANT", "\tGpu");
        EXPECT_EQ(L::variantOverride(), "gpu");
    }
}

TEST(ModelNamesSelectors, LuxTtsRefusesVariantsThatLeaveTheFolder) {
    namespace L = ModelNames::LuxTts;
    // Parent folders, an absolute path, an empty name and a backslash are refused. "gpu/../.."
    // starts with a valid folder but still climbs out, so checking the beginning would not be
    // enough.
    for (const char* bad : {"..", "../../home", "/abs", "", "a\\b", "gpu/../.."})
        EXPECT_THROW(L::requiredFiles(std::string(bad)), UnsafePathError) << bad;
    // The functions for single files check the variant themselves and do not rely on
    // requiredFiles.
    EXPECT_THROW(L::textEncoderFile(".."), UnsafePathError);
    // The explicit length of 3 keeps the zero byte in the string; from the literal alone it would
    // end after "a", a harmless name.
    EXPECT_THROW(L::fmDecoderFile(std::string("a\0b", 3)), UnsafePathError);
    // A nested folder stays inside and is allowed.
    EXPECT_EQ(L::textEncoderFile("v2/gpu"), "v2/gpu/TextEncoder.mlmodelc");
}

TEST(ModelNamesSelectors, Supertonic3) {
    namespace S = ModelNames::Supertonic3;
    EXPECT_EQ(S::vectorEstimatorName(), "VectorEstimator");
    // The length comes before the precision in the name, whichever of the two is given.
    EXPECT_EQ(S::vectorEstimatorName(std::string("int8"), 256), "VectorEstimator_L256_int8");
    EXPECT_EQ(S::vectorEstimatorName(std::string("int4")), "VectorEstimator_int4");
    EXPECT_EQ(S::vectorEstimatorName(std::nullopt, 128), "VectorEstimator_L128");
    // Only the plain estimator lies at the top level. As soon as a precision or a length is given,
    // the file moves to the VectorEstimatorVariants folder.
    EXPECT_EQ(S::vectorEstimatorFile(), "VectorEstimator.mlmodelc");
    EXPECT_EQ(S::vectorEstimatorFile(std::nullopt, 128), "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
    EXPECT_EQ(S::vectorEstimatorFile(std::string("int4")), "VectorEstimatorVariants/VectorEstimator_int4.mlmodelc");

    // The files needed with every variant; only the vector estimator changes.
    const Names five{"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json",
                     "unicode_indexer.json"};
    auto plus = [&](std::initializer_list<const char*> extra) {
        Names s = five;
        for (const char* e : extra) s.insert(e);
        return s;
    };
    // The "ane-" prefix asks for one estimator per fixed length, 128, 256 and 512, which makes 5 +
    // 3 = 8 files.
    EXPECT_EQ(S::requiredFiles(std::string("ane-int8")),
              plus({"VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc",
                    "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc",
                    "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"}));
    EXPECT_EQ(S::requiredFiles(std::string("ane-int8")).size(), 8u);
    // The "dyn-" prefix takes one estimator without a length; the text behind the prefix is the
    // precision.
    EXPECT_EQ(S::requiredFiles(std::string("dyn-int8")),
              plus({"VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"}));
    // A precision without a prefix is not understood as a variant and gives the plain estimator.
    EXPECT_EQ(S::requiredFiles(std::string("int8")), plus({"VectorEstimator.mlmodelc"}));
    EXPECT_EQ(S::requiredFiles(std::nullopt), plus({"VectorEstimator.mlmodelc"}));
    EXPECT_EQ(S::requiredFiles(), plus({"VectorEstimator.mlmodelc"}));
    // Rebuilds the default set from the models and the companion files, so the two lists and
    // requiredFiles cannot drift apart unnoticed.
    Names requiredFiles = S::requiredModels();
    requiredFiles.insert(S::companionFiles().begin(), S::companionFiles().end());
    EXPECT_EQ(S::requiredFiles(), requiredFiles);
    // An empty rest is not treated as "no precision": the name keeps its trailing underscore.
    EXPECT_EQ(S::requiredFiles(std::string("dyn-")), plus({"VectorEstimatorVariants/VectorEstimator_.mlmodelc"}));
    EXPECT_EQ(S::requiredFiles(std::string("DYN-int8")), plus({"VectorEstimator.mlmodelc"}));
    // The text behind the prefix ends up in a path and is checked there.
    EXPECT_THROW(S::requiredFiles(std::string("dyn-/../../../x")), UnsafePathError);
    // The text does not climb out of the folder, yet the empty part between the slashes is
    // refused.
    EXPECT_THROW(S::vectorEstimatorFile(std::string("a//b")), UnsafePathError);
}

TEST(ModelNamesSelectors, ChatterboxNanoCapacity) {
    namespace N = ModelNames::ChatterboxNano;
    EXPECT_EQ(ChatterboxNanoOutputCapacity(ChatterboxNanoOutputCapacity::standard).rawValue(), "standard");
    EXPECT_EQ(ChatterboxNanoOutputCapacity(ChatterboxNanoOutputCapacity::extended).rawValue(), "extended");
    EXPECT_EQ(ChatterboxNanoOutputCapacity::fromRawValue("extended"), ChatterboxNanoOutputCapacity::extended);
    EXPECT_EQ(ChatterboxNanoOutputCapacity::fromRawValue("Extended"), std::nullopt);
    EXPECT_EQ(ChatterboxNanoOutputCapacity::allCases().size(), 2u);
    // Calling without a capacity means standard.
    EXPECT_EQ(N::requiredModels(ChatterboxNanoOutputCapacity::standard), N::requiredModels());
    // The complete set for the extended capacity; the lengths are fixed in the file names, so
    // these names have to change together with the models.
    EXPECT_EQ(N::requiredModels(ChatterboxNanoOutputCapacity::extended),
              (Names{"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
                     "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"}));
}

TEST(ModelNamesSelectors, AsrVocabularyForEveryRepository) {
    // The repository makes no difference to the vocabulary name. Looping over allCases() also
    // covers repositories added later.
    for (Repo r : Repo::allCases()) EXPECT_EQ(ModelNames::ASR::vocabulary(r), "parakeet_vocab.json");
}
