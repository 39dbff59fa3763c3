/*
 * Pins the kind and the exact message of the errors that the StyleTTS2 code raises, together with
 * a few constants. Each error comes from a named factory function that stores its kind and builds
 * the text from its arguments, so a table of factory calls can be checked in a single loop. The
 * constants test covers values derived from the bucket sizes and the exact bits of the two default
 * blend weights.
 */
#include <gtest/gtest.h>

#include "zuruduve/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"

using namespace zuruduve;

TEST(StyleTTS2ErrorTests, MessagesOfEveryCase) {
    using K = StyleTTS2Error::Kind;
    // The error is held by value, so the text returned by what() lives as long as the row.
    struct Row {
        StyleTTS2Error error;
        K kind;
        const char* text;
    };
    // textTooLong takes the token count first and the limit second. noBucketAvailable takes only
    // the count, so the 256 in its message comes from the error code itself and changes with the
    // largest bucket.
    const Row rows[] = {
        {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"), K::modelFileNotFound,
         "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
        {StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "bad weights"), K::corruptedModel,
         "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (bad weights)"},
        {StyleTTS2Error::downloadFailed("bucket T=64 \u2014 offline"), K::downloadFailed,
         "StyleTTS2 download failed: bucket T=64 \u2014 offline"},
        {StyleTTS2Error::unsupportedReferenceAudio("no samples"), K::unsupportedReferenceAudio,
         "StyleTTS2 reference audio could not be loaded: no samples"},
        {StyleTTS2Error::textTooLong(300, 256), K::textTooLong,
         "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(300), K::noBucketAvailable,
         "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("no word resolved"), K::phonemizationFailed,
         "StyleTTS2 phonemization failed: no word resolved"},
        {StyleTTS2Error::inferenceFailed("bert", "boom"), K::inferenceFailed,
         "StyleTTS2 bert inference failed: boom"},
        {StyleTTS2Error::invalidTensorShape("makeFloat32", "[1, 2]", "3 values"), K::invalidTensorShape,
         "StyleTTS2 makeFloat32 tensor shape mismatch: expected [1, 2], got 3 values"},
        {StyleTTS2Error::notInitialized(), K::notInitialized,
         "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.error.kind(), r.kind);
        // Compares the characters; EXPECT_EQ on two C strings would compare pointers.
        EXPECT_STREQ(r.error.what(), r.text);
    }
    // The count can be read back as a number, so callers needn't parse it out of the message.
    EXPECT_EQ(StyleTTS2Error::noBucketAvailable(300).tokenCount(), 300);
}

TEST(StyleTTS2ErrorTests, ConstantsDerivedOnce) {
    // The chunk limit is one below the largest bucket of 256 tokens.
    EXPECT_EQ(StyleTTS2Constants::maxPhonemeChunkChars(), 255);
    EXPECT_EQ(StyleTTS2Constants::largestBucket(), 256);
    float alpha = StyleTTS2Constants::defaultAlpha, beta = StyleTTS2Constants::defaultBeta;
    std::uint32_t a = 0, b = 0;
    // Copying the bytes compares exact bit patterns with no tolerance. The two constants below are
    // the floats nearest to 0.3 and 0.7.
    std::memcpy(&a, &alpha, 4);
    std::memcpy(&b, &beta, 4);
    EXPECT_EQ(a, 0x3E99999Au);
    EXPECT_EQ(b, 0x3F333333u);
}
