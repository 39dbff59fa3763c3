// The multilingual byte-level G2P model on tiny real models: prompt bytes,
// greedy decoding, byte filtering, UTF-8 and white space, failures and CI.
#include <gtest/gtest.h>

#include "platform/system/CancellationToken.hpp"
#include "tests/support/G2PTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/G2P/MultilingualG2PModel.hpp"

using namespace zuruduve;
using Chars = std::optional<std::vector<std::string>>;
namespace fs = std::filesystem;

namespace {

// Width of each score row and so the number of token ids a script can use, 0 to 299. Byte tokens
// end at 255 + 3 = 258, which leaves room for ids past the last byte, such as 259 and 299.
constexpr int kHiddenDepth = 300;

class MultilingualG2PModelTest : public ::testing::Test {
protected:
    testsupport::TempDirectory dir;
    // A missing bundle throws without CI but gives nullopt under it, so the variable is cleared
    // whatever the machine running the tests has set.
    testsupport::ScopedEnvironment env{"CI", std::nullopt};

    // The model looks up these two bundle names in the directory it is given, so a test decides
    // what it finds by what it writes here.
    fs::path encoder() const { return dir / "MultilingualG2PEncoder.mlmodelc"; }
    fs::path decoder() const { return dir / "MultilingualG2PDecoder.mlmodelc"; }

    // Scores rows for a token sequence (one-hot each).
    void script(const std::vector<int>& tokens) const {
        std::vector<std::vector<float>> rows;
        for (int t : tokens) {
            std::vector<float> r(kHiddenDepth, 0.0f);
            // The index is not checked: a token must lie in 0 to 299. The single 1.0 makes it the
            // greedy choice for its step.
            r[static_cast<std::size_t>(t)] = 1.0f;
            rows.push_back(r);
        }
        testsupport::writeMultilingualG2PCopyEncoder(encoder(), kHiddenDepth);
        testsupport::writeG2PScriptDecoder(decoder(), rows, true);
    }
    // Tokens of the bytes of `text`, then the end token.
    static std::vector<int> tokensOf(const std::string& text) {
        std::vector<int> out;
        // The loop variable is unsigned so that bytes above 127 do not turn negative: 0xC3 is 195
        // and becomes token 198.
        for (unsigned char b : text) out.push_back(b + MultilingualG2PModel::byteOffset);
        out.push_back(MultilingualG2PModel::eosTokenId);
        return out;
    }
};

}  // namespace

TEST_F(MultilingualG2PModelTest, EncoderGetsTheLanguagePrefixAndTheWordAsOffsetBytes) {
    // The copy pair spells back every prompt byte; blanks are dropped from
    // the result, so "<fra>: abc" (ten bytes) comes back without its space.
    testsupport::writeMultilingualG2PCopyEncoder(encoder(), kHiddenDepth);
    // The last argument is how many prompt bytes the decoder skips; 0 echoes the prompt from its
    // first byte.
    testsupport::writeMultilingualG2PCopyDecoder(decoder(), kHiddenDepth, 0);
    testsupport::LogCapture log;
    MultilingualG2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("abc", MultilingualG2PLanguage::french),
              (Chars{{"<", "f", "r", "a", ">", ":", "a", "b", "c"}}));
    EXPECT_EQ(model.phonemize("Ab", MultilingualG2PLanguage::brazilianPortuguese),
              (Chars{{"<", "p", "o", "r", "-", "b", "z", ">", ":", "A", "b"}}));
    EXPECT_TRUE(log.contains("Loaded multilingual G2P CoreML models from " + dir.path().string(), "MultilingualG2PModel"));
}

// Bytes are joined into characters before the list is built. "é" arrives as the tokens 198 and 172
// (0xC3 and 0xA9 plus 3) but fills one element. An "e" followed by the combining accent U+0301
// also stays one element, although it is two code points.
TEST_F(MultilingualG2PModelTest, MultiByteCharactersComeBackWhole) {
    testsupport::writeMultilingualG2PCopyEncoder(encoder(), kHiddenDepth);
    testsupport::writeMultilingualG2PCopyDecoder(decoder(), kHiddenDepth, 7);  // skip "<fra>: "
    MultilingualG2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("été", MultilingualG2PLanguage::french), (Chars{{"é", "t", "é"}}));
    EXPECT_EQ(model.phonemize("ʃe\u0301", MultilingualG2PLanguage::french), (Chars{{"ʃ", "e\u0301"}}));
}

TEST_F(MultilingualG2PModelTest, EndTokenFirstGivesNoList) {
    // Token 1 ends decoding, so 100 and 101 ("a" and "b") are not reached. Nothing decoded gives
    // nullopt, not an empty list.
    script({1, 100, 101});
    MultilingualG2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("le", MultilingualG2PLanguage::french), std::nullopt);
}

TEST_F(MultilingualG2PModelTest, DecodingStopsAfter128Tokens) {
    std::vector<float> a(kHiddenDepth, 0.0f);
    a['a' + 3] = 1.0f;
    testsupport::writeMultilingualG2PCopyEncoder(encoder(), kHiddenDepth);
    // All 200 rows score "a" and none scores the end token, so only the limit on decoding steps
    // can end the loop, at 128 elements.
    testsupport::writeG2PScriptDecoder(decoder(), std::vector<std::vector<float>>(200, a), true);
    MultilingualG2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("a", MultilingualG2PLanguage::italian), (Chars{std::vector<std::string>(128, "a")}));
}

TEST_F(MultilingualG2PModelTest, TokensWithoutAByteVanish) {
    // Ids 0 and 2 lie below the byte offset, 259 and 299 above the last byte token 258. They are
    // left out without ending the decoding, which runs on to token 1.
    script({0, 'o' + 3, 2, 259, 299, 'k' + 3, 1});
    MultilingualG2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("ok", MultilingualG2PLanguage::spanish), (Chars{{"o", "k"}}));
}

TEST_F(MultilingualG2PModelTest, IncompleteUtf8GivesNoList) {
    // 0xC3 opens a two-byte sequence that the end token cuts short. The valid "a" before it is
    // lost too: the bytes are decoded as a whole or not at all.
    script({'a' + 3, 0xC3 + 3, 1});
    MultilingualG2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("a", MultilingualG2PLanguage::french), std::nullopt);
}

TEST_F(MultilingualG2PModelTest, BlanksAreDroppedButLineBreaksStay) {
    script(tokensOf("   "));
    {
        MultilingualG2PModel model(dir.path());
        // Bytes were decoded here and then dropped as blanks, so the result is an empty list. That
        // differs from the nullopt of an immediate end token.
        EXPECT_EQ(model.phonemize("x", MultilingualG2PLanguage::french), Chars{std::vector<std::string>{}});
    }
    // Overwrites the decoder bundle, so a new model is built to read it. Tab and the no-break
    // space U+00A0 (two bytes in UTF-8) vanish, while the newline is kept as an element.
    script(tokensOf("a\tb\u00a0c\nd"));
    MultilingualG2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("x", MultilingualG2PLanguage::french), (Chars{{"a", "b", "c", "\n", "d"}}));
}

TEST_F(MultilingualG2PModelTest, MissingBundlesInCIGiveNoListAndAWarning) {
    // Overrides the cleared variable of the fixture for this test.
    testsupport::ScopedEnvironment ci("CI", std::string("true"));
    testsupport::LogCapture log;
    MultilingualG2PModel model(dir.path());
    EXPECT_EQ(model.phonemize("bonjour", MultilingualG2PLanguage::french), std::nullopt);
    EXPECT_TRUE(log.contains("Multilingual G2P unavailable in CI, returning nil for word: bonjour", "MultilingualG2PModel"));
    // Only phonemize() turns the missing bundles into nullopt under CI; asking for the models
    // directly still throws.
    EXPECT_THROW(model.ensureModelsAvailable(), MultilingualG2PError);
}

// The encoder is looked for first, so its name is reported while both bundles are missing, and the
// decoder's once the encoder exists. A failed load is not remembered: the same model object loads
// and works as soon as both bundles are there.
TEST_F(MultilingualG2PModelTest, MissingBundlesFailWithoutCI) {
    MultilingualG2PModel model(dir.path());
    try {
        model.phonemize("bonjour", MultilingualG2PLanguage::french);
        FAIL();
    } catch (const MultilingualG2PError& e) {
        EXPECT_EQ(e.kind(), MultilingualG2PError::Kind::modelLoadFailed);
        EXPECT_EQ(std::string(e.what()), "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                                             encoder().string());
    }
    testsupport::writeMultilingualG2PCopyEncoder(encoder(), kHiddenDepth);
    try {
        model.ensureModelsAvailable();
        FAIL();
    } catch (const MultilingualG2PError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to load multilingual G2P CoreML model: MultilingualG2PDecoder.mlmodelc not found at " +
                                             decoder().string());
    }
    EXPECT_FALSE(model.isLoaded());
    testsupport::writeMultilingualG2PCopyDecoder(decoder(), kHiddenDepth, 7);
    EXPECT_EQ(model.phonemize("ok", MultilingualG2PLanguage::french), (Chars{{"o", "k"}}));
    EXPECT_TRUE(model.isLoaded());
}

// Both faulty pairs load without complaint and fail only when a prediction runs, so the error kind
// tells which of the two models broke. A new model is built for each pair because the bundles are
// rewritten in between.
TEST_F(MultilingualG2PModelTest, PredictionFailuresAreReportedPerModel) {
    {
        // An encoder whose output is not "last_hidden_state".
        testsupport::ModelWriter w;
        auto ids = w.input("input_ids", "int32", {1, -1});
        w.input("attention_mask", "int32", {1, -1});
        w.output(w.op("cast", {{"x", ids}, {"dtype", w.string("fp32")}}, "fp32", {1, -1}, "hidden"));
        w.write(encoder());
    }
    testsupport::writeMultilingualG2PCopyDecoder(decoder(), kHiddenDepth, 7);
    try {
        MultilingualG2PModel(dir.path()).phonemize("ok", MultilingualG2PLanguage::french);
        FAIL();
    } catch (const MultilingualG2PError& e) {
        EXPECT_EQ(e.kind(), MultilingualG2PError::Kind::encoderPredictionFailed);
        EXPECT_STREQ(e.what(), "Multilingual G2P encoder prediction failed.");
    }
    // A decoder bundle that is really an encoder: its inputs are missing.
    testsupport::writeMultilingualG2PCopyEncoder(encoder(), kHiddenDepth);
    testsupport::writeMultilingualG2PCopyEncoder(decoder(), kHiddenDepth);
    try {
        MultilingualG2PModel(dir.path()).phonemize("ok", MultilingualG2PLanguage::french);
        FAIL();
    } catch (const MultilingualG2PError& e) {
        EXPECT_EQ(e.kind(), MultilingualG2PError::Kind::decoderPredictionFailed);
        EXPECT_STREQ(e.what(), "Multilingual G2P decoder prediction failed.");
    }
}

TEST_F(MultilingualG2PModelTest, CancellationStopsDecoding) {
    testsupport::writeMultilingualG2PCopyEncoder(encoder(), kHiddenDepth);
    testsupport::writeMultilingualG2PCopyDecoder(decoder(), kHiddenDepth, 7);
    MultilingualG2PModel model(dir.path());
    // Loaded before the token is cancelled, so the exception below comes from phonemize() and not
    // from the loading. It arrives as CancellationError, not wrapped in MultilingualG2PError.
    model.ensureModelsAvailable();
    platform::system::CancellationToken token;
    token.cancel();
    platform::system::CancellationScope scope(token);
    EXPECT_THROW(model.phonemize("ok", MultilingualG2PLanguage::french), CancellationError);
}

TEST(MultilingualG2PModelShared, OneInstanceUntilReset) {
    auto a = MultilingualG2PModel::shared();
    EXPECT_EQ(a, MultilingualG2PModel::shared());
    auto custom = std::make_shared<MultilingualG2PModel>(fs::path("/nonexistent"));
    MultilingualG2PModel::resetShared(custom);
    EXPECT_EQ(MultilingualG2PModel::shared(), custom);
    // Without an argument the custom instance is dropped and the next shared() call gives another
    // one. The local pointer keeps the old object alive, so its address cannot be reused and the
    // comparison below is sound.
    MultilingualG2PModel::resetShared();
    EXPECT_NE(MultilingualG2PModel::shared(), custom);
}
