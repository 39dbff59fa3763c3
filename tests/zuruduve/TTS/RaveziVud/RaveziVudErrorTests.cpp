/*
 * Fixes the wording and the stored details of the speech errors. Factory functions build each
 * error, and the tests read it back through its kind, its what() text, its accessors and its debug
 * description. The user-facing text is compared in full, punctuation included, so a change of
 * wording has to be made here as well. Separate tests cover the texts that depend on an empty
 * list, a fixed limit or a wrapped exception.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"

using namespace zuruduve;

TEST(RaveziVudErrorTests, MessagesOfEveryCase) {
    // Kind and text sit side by side because they can go wrong independently: a factory could set
    // the right kind and still build the message of another case.
    struct Row {
        RaveziVudError error;
        RaveziVudError::Kind kind;
        const char* text;
    };
    const Row rows[] = {
        {RaveziVudError::modelNotLoaded("KokoroNoise_v2.mlmodelc"), RaveziVudError::Kind::modelNotLoaded,
         "RaveziVud model 'KokoroNoise_v2.mlmodelc' not loaded. Call initialize() first."},
        {RaveziVudError::downloadFailed("Invalid voice name: ..."), RaveziVudError::Kind::downloadFailed,
         "RaveziVud download failed: Invalid voice name: ..."},
        {RaveziVudError::vocabMissing("/m/vocab.json"), RaveziVudError::Kind::vocabMissing,
         "RaveziVud vocab.json not found at /m/vocab.json."},
        {RaveziVudError::vocabParseFailed("/m/vocab.json", "expected top-level JSON object"),
         RaveziVudError::Kind::vocabParseFailed,
         "RaveziVud vocab.json at /m/vocab.json is malformed: expected top-level JSON object"},
        {RaveziVudError::voicePackMissing("/m/af_x.bin"), RaveziVudError::Kind::voicePackMissing,
         "RaveziVud voice pack not found at /m/af_x.bin."},
        {RaveziVudError::voiceNotFound("zz", RaveziVudVariant::spanish, {"ef_dora", "em_alex", "em_santa"}),
         RaveziVudError::Kind::voiceNotFound,
         "RaveziVud voice 'zz' is not available for the spanish variant. Available: ef_dora, em_alex, em_santa"},
        {RaveziVudError::invalidVoicePack("bad"), RaveziVudError::Kind::invalidVoicePack,
         "RaveziVud voice pack is invalid: bad"},
        {RaveziVudError::phonemeSequenceTooLong(600), RaveziVudError::Kind::phonemeSequenceTooLong,
         "RaveziVud phoneme sequence has 600 characters (max 510)."},
        {RaveziVudError::inputProcessingFailed("(empty input)"), RaveziVudError::Kind::inputProcessingFailed,
         "RaveziVud input processing failed: (empty input)"},
        {RaveziVudError::acousticFramesExceedCap(2001, 2000), RaveziVudError::Kind::acousticFramesExceedCap,
         "RaveziVud PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input."},
        {RaveziVudError::unexpectedOutputShape("postAlbert", "MLMultiArray for 'duration'", "nil"),
         RaveziVudError::Kind::unexpectedOutputShape,
         "RaveziVud stage 'postAlbert' returned unexpected shape (expected MLMultiArray for 'duration', got nil)."},
        {RaveziVudError::nonFiniteModelOutput("postAlbert", "duration"), RaveziVudError::Kind::nonFiniteModelOutput,
         "RaveziVud stage 'postAlbert' returned non-finite values in 'duration'. The CoreML runtime mis-executed the "
         "model on this OS (seen on iOS 27 betas, see Zuruduve issue #738)."},
        {RaveziVudError::audioConversionFailed("no samples"), RaveziVudError::Kind::audioConversionFailed,
         "RaveziVud audio conversion failed: no samples"},
    };
    for (const Row& r : rows) {
        // A failed expectation does not stop the loop, so one run reports each row that differs.
        EXPECT_EQ(r.error.kind(), r.kind);
        EXPECT_STREQ(r.error.what(), r.text);
    }
}

TEST(RaveziVudErrorTests, EmptyAvailableListEndsAfterTheLabel) {
    // The names are joined with a comma and a blank. With no names nothing follows the label, and
    // the text keeps the blank after the colon.
    const auto e = RaveziVudError::voiceNotFound("x", RaveziVudVariant::mandarin, {});
    EXPECT_STREQ(e.what(), "RaveziVud voice 'x' is not available for the mandarin variant. Available: ");
    // The variant and the list can be read back from the error, so a caller need not take them out
    // of the message.
    EXPECT_EQ(e.variant(), RaveziVudVariant::mandarin);
    EXPECT_TRUE(e.available().empty());
}

TEST(RaveziVudErrorTests, TooLongAlwaysShowsTheFixedMaximum) {
    // 511 is the first count above the limit. The factory receives the count alone, so the 510 in
    // the text is fixed and reads the same for 511 as for 600 in the table above.
    const auto e = RaveziVudError::phonemeSequenceTooLong(511);
    EXPECT_EQ(e.count(), 511);
    EXPECT_STREQ(e.what(), "RaveziVud phoneme sequence has 511 characters (max 510).");
}

TEST(RaveziVudErrorTests, PredictionFailedShowsTheUnderlyingDescription) {
    // The wrapped exception contributes its what() text, here shape mismatch, after the name of
    // the stage.
    const auto e = RaveziVudError::predictionFailed("vocoder",
                                                    std::make_exception_ptr(std::runtime_error("shape mismatch")));
    EXPECT_STREQ(e.what(), "RaveziVud stage 'vocoder' failed: shape mismatch");
    EXPECT_EQ(e.stage(), "vocoder");
    // Has to hold before the next line, since rethrowing a null exception pointer is undefined
    // behaviour.
    ASSERT_TRUE(e.underlying());
    // The pointer still holds the original exception with its type, not just a copy of its
    // description.
    EXPECT_THROW(std::rethrow_exception(e.underlying()), std::runtime_error);
}

TEST(RaveziVudErrorTests, DebugDescriptionNamesTheCase) {
    // The debug form gives the case name and the quoted argument, without the sentence that what()
    // puts around it.
    EXPECT_EQ(RaveziVudError::modelNotLoaded("Japanese G2P asset ja_words.txt is empty").debugDescription(),
              "modelNotLoaded(\"Japanese G2P asset ja_words.txt is empty\")");
    // Several arguments appear with their labels. The cap is the 2 passed in, so unlike the
    // phoneme maximum it comes from the caller.
    EXPECT_EQ(RaveziVudError::acousticFramesExceedCap(3, 2).debugDescription(), "acousticFramesExceedCap(have: 3, cap: 2)");
}
