/*
 * Checks the value types around the speech model: error messages, voice and estimator names,
 * configuration decoding, voice style files and tensor construction. The common thread is strict
 * input handling, where a bad value must raise an error whose kind and fields say what was wrong.
 * Style files are written to a temporary directory and loaded back, so reading, decoding and the
 * shape check are exercised together. Configuration and style data are also encoded and decoded
 * again to show that nothing is lost.
 */
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/Supertonic3Models.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Config.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3MultiArray.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3VoiceStyleData.hpp"

using namespace zuruduve;
using Kind = Supertonic3Error::Kind;

namespace {

TEST(Supertonic3Errors, Texts) {
    // The order matters as well as the content, since the unsupported language message prints the
    // whole list and is compared as one string.
    const std::string codes =
        "en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, "
        "tr, uk, vi, na";
    struct Case {
        Supertonic3Error error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Supertonic3Error::unsupportedLanguage("zh"), "Supertonic3 unsupported language 'zh'. Available: " + codes},
        {Supertonic3Error::textTooLong(80, 70), "Supertonic3 input chunk has 80 chars; max chunk length is 70."},
        {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"), "Supertonic3 model file not found: Vocoder.mlmodelc"},
        {Supertonic3Error::corruptedModel("A", "bad"), "Supertonic3 model appears corrupted: A (bad)"},
        {Supertonic3Error::downloadFailed("x"), "Supertonic3 download failed: x"},
        {Supertonic3Error::voiceStyleLoadFailed("/p", "u"), "Supertonic3 voice style load failed at /p: u"},
        {Supertonic3Error::voiceStyleShapeMismatch("style_ttl", {1, 50, 256}, {50, 256}),
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
        {Supertonic3Error::unicodeIndexerLoadFailed("d"), "Supertonic3 unicode_indexer.json load failed: d"},
        {Supertonic3Error::configLoadFailed("d"), "Supertonic3 tts.json load failed: d"},
        {Supertonic3Error::inferenceFailed("vocoder", "u"), "Supertonic3 vocoder inference failed: u"},
        {Supertonic3Error::invalidTensorShape("tensor", "[1]", "len=2"),
         "Supertonic3 tensor tensor shape mismatch: expected [1], got len=2"},
        {Supertonic3Error::notInitialized(), "Supertonic3 manager has not been initialized. Call initialize() first."},
        {Supertonic3Error::emptyText(), "Supertonic3 received empty text after normalization."},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(c.error.what()), c.text);
    EXPECT_EQ(Supertonic3Constants::availableLanguages.size(), 32u);
    EXPECT_FALSE(Supertonic3Constants::isAvailable("zh"));
    // Errors compare by value, so two built separately from the same arguments are equal.
    EXPECT_EQ(Supertonic3Error::textTooLong(80, 70), Supertonic3Error::textTooLong(80, 70));
}

TEST(Supertonic3Types, VoicesAndEstimators) {
    EXPECT_EQ(Supertonic3Voice::fromName("m5"), Supertonic3Voice(Supertonic3Voice::m5));
    // Lookup by name accepts either case, as m5 and F3 both resolve. Lookup by raw value below is
    // exact, so m1 fails although M1 is the raw value of the default voice.
    EXPECT_EQ(Supertonic3Voice::fromName("F3"), Supertonic3Voice(Supertonic3Voice::f3));
    EXPECT_FALSE(Supertonic3Voice::fromName("female1"));
    EXPECT_FALSE(Supertonic3Voice::fromRawValue("m1"));
    EXPECT_EQ(Supertonic3Voice(Supertonic3Voice::m5).fileName(), "voice_styles/M5.json");
    EXPECT_EQ(Supertonic3Voice().rawValue(), "M1");
    EXPECT_EQ(Supertonic3VectorEstimator::defaultOption().downloadVariant(), "ane-int4");
    EXPECT_EQ(Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8).downloadVariant(), "dyn-int8");
    // This estimator has no download variant, so callers must handle an empty optional.
    EXPECT_EQ(Supertonic3VectorEstimator::fp16Dynamic().downloadVariant(), std::nullopt);
    // The quantization takes part in the comparison, so two dynamic estimators with different ones
    // are not equal.
    EXPECT_NE(Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8),
              Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int6));
    EXPECT_EQ(Supertonic3QuantizationInfo::fromRawValue("int6"), Supertonic3Quantization::int6);
    EXPECT_FALSE(Supertonic3QuantizationInfo::fromRawValue("INT6"));
}

TEST(Supertonic3Types, ConfigDecodesStrictly) {
    // 44100.0 is taken as an integer and the unknown key x is ignored. Encoding then writes plain
    // 44100 and leaves x out, which is why the text compared below differs from this input.
    const auto c = Supertonic3Config::decode(
        R"({"ae":{"sample_rate":44100.0,"base_chunk_size":512,"x":1},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
    EXPECT_EQ(c, Supertonic3Config::defaults());
    EXPECT_EQ(Supertonic3Config::decode(c.encode()), c);
    EXPECT_EQ(c.encode(),
              R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
    // The cases cover a missing section, a fraction, a number given as a string, zero, negative
    // and huge values, and broken JSON. Some fields look harmless alone and fail only as a
    // product: a factor of 4097 with a latent size of 1 gives 4097 channels, one more than the
    // limit of 4096.
    for (const char* bad : {
             R"({"ae":{"sample_rate":44100,"base_chunk_size":512}})",
             R"({"ae":{"sample_rate":44100.5,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":"44100","base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":44100,"base_chunk_size":0},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":44100,"base_chunk_size":-512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":44100,"base_chunk_size":2000000000},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":1e300,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             // Within 32 bits, but no plausible model: gigabytes of noise per latent frame.
             R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":100000000}})",
             R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":4097,"latent_dim":1}})",
             R"({"ae":{"sample_rate":44100,"base_chunk_size":100000000},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":2000000000,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":999,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"([1,2])", "", "{", R"({"ae":[],"ttl":{}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Supertonic3Config::decode(bad), std::runtime_error);
    }
    // The bounds themselves are plausible.
    const auto largest = Supertonic3Config::decode(
        R"({"ae":{"sample_rate":768000,"base_chunk_size":4096},"ttl":{"chunk_compress_factor":16,"latent_dim":256}})");
    // 256 x 16 = 4096 channels and, on the next line, 4096 x 16 = 65536 samples per frame. Both
    // limits are inclusive, so a configuration that lands exactly on them must decode.
    EXPECT_EQ(largest.ttl.latentDim * largest.ttl.chunkCompressFactor, Supertonic3Config::maximumLatentChannels);
    EXPECT_EQ(largest.ae.baseChunkSize * largest.ttl.chunkCompressFactor, Supertonic3Config::maximumSamplesPerLatentFrame);
    // The list above already checks that this input throws; here only the message is compared. Its
    // figure is the product of the two fields, 100000000 x 6 = 600000000.
    try {
        Supertonic3Config::decode(
            R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":100000000}})");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "a latent frame of 600000000 channels (ttl/latent_dim x ttl/chunk_compress_factor) is "
                               "more than 4096");
    }
}

struct VoiceStyleTest : ::testing::Test {
    // GoogleTest builds a new fixture object for each test, so tests do not share a directory or
    // see each other's files.
    testsupport::TempDirectory tmp;
    // Writes the text under the given name and returns the full path. The name matters when the
    // style is checked afterwards, since a style loaded from M1.json is expected to be called M1.
    std::filesystem::path write(const std::string& name, const std::string& json) {
        const auto p = tmp.path() / name;
        testsupport::writeFile(p, json);
        return p;
    }
};

TEST_F(VoiceStyleTest, LoadsAndChecksShapesInOrder) {
    const auto style = Supertonic3VoiceStyle::load(write("M1.json", testsupport::supertonic3VoiceStyleJson(1)));
    EXPECT_EQ(style.name, "M1");
    // The counts follow from the shapes: 1 x 50 x 256 = 12800 values here and 1 x 8 x 16 = 128 for
    // the second tensor.
    EXPECT_EQ(style.ttlValues.size(), 12800u);
    EXPECT_EQ(style.dpValues.size(), 128u);
    EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));

    // 50 x 256 describes as many values as 1 x 50 x 256, yet it is refused: the dimensions have to
    // match one by one, including the leading 1.
    auto e = testsupport::caught<Supertonic3Error>([&] {
        Supertonic3VoiceStyle::load(write("a.json", testsupport::supertonic3VoiceStyleJson(1, {50, 256})));
    });
    EXPECT_EQ(e.kind(), Kind::voiceStyleShapeMismatch);
    EXPECT_EQ(e.text(), "style_ttl");
    EXPECT_EQ(e.got(), (std::vector<std::int64_t>{50, 256}));
    // Both shapes are wrong here, and the error names style_ttl, which fixes the order of the
    // checks. The next case spoils only style_dp to show that it is checked too.
    e = testsupport::caught<Supertonic3Error>([&] {
        Supertonic3VoiceStyle::load(write("b.json", testsupport::supertonic3VoiceStyleJson(1, {1, 50, 255}, {1, 8, 15})));
    });
    EXPECT_EQ(e.text(), "style_ttl");
    e = testsupport::caught<Supertonic3Error>([&] {
        Supertonic3VoiceStyle::load(write("c.json", testsupport::supertonic3VoiceStyleJson(1, {1, 50, 256}, {1, 8, 15})));
    });
    EXPECT_EQ(e.text(), "style_dp");
}

TEST_F(VoiceStyleTest, DecodeFailuresAndMissingFiles) {
    const std::string good = testsupport::supertonic3VoiceStyleJson(1);
    std::string noType = good;
    // The two literals hold the same characters with the comma at opposite ends, so the length of
    // one fits the match of the other. Only the first type entry is removed. If the helper stopped
    // writing this exact text, find would return npos and erase would throw.
    noType.erase(noType.find(",\"type\":\"float32\""), std::string("\"type\":\"float32\",").size());
    // Besides the missing type, the inputs have absent or wrongly typed entries, data nested two
    // deep instead of three, a fractional dimension and JSON that stops early.
    for (const std::string& bad :
         {noType, std::string("{}"), std::string("[]"), std::string("{\"style_ttl\":1,\"style_dp\":1}"),
          std::string(R"({"style_ttl":{"data":[[1]],"dims":[1],"type":"f"},"style_dp":{"data":[],"dims":[],"type":"f"}})"),
          std::string(R"({"style_ttl":{"data":[],"dims":[1.5],"type":"f"},"style_dp":{"data":[],"dims":[],"type":"f"}})"),
          std::string("{\"style_ttl\":")}) {
        SCOPED_TRACE(bad.substr(0, 80));
        const auto e = testsupport::caught<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(write("x.json", bad)); });
        EXPECT_EQ(e.kind(), Kind::voiceStyleLoadFailed);
        // rfind with position 0 can match only at the start, so this is a prefix test. The prefix
        // marks failures in decoding, as opposed to failures in reading the file.
        EXPECT_EQ(e.underlying().rfind("decode: ", 0), 0u) << e.underlying();
    }
    const auto path = tmp.path() / "missing.json";
    const auto e = testsupport::caught<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(path); });
    EXPECT_EQ(e.kind(), Kind::voiceStyleLoadFailed);
    EXPECT_EQ(e.text(), path.string());
    // A file that cannot be read gives the same error kind, but its cause must not carry the
    // decode prefix.
    EXPECT_NE(e.underlying().rfind("decode: ", 0), 0u);
    // Values fewer than the shape promises load; the pipeline refuses them later.
    const auto data = Supertonic3VoiceStyleData::decode(
        R"({"style_ttl":{"data":[[[1,2]]],"dims":[1,50,256],"type":"f"},"style_dp":{"data":[[[3]]],"dims":[1,8,16],"type":"f"}})");
    EXPECT_EQ(Supertonic3VoiceStyleData::decode(data.encode()), data);
    // The type field has to be present, but its value is not checked: "f" loads just as "float32"
    // does.
    const auto style = Supertonic3VoiceStyle::load(write("F1.json", data.encode()));
    EXPECT_EQ(style.ttlValues, (std::vector<float>{1, 2}));
}

TEST(Supertonic3MultiArrayTest, ShapesAndExtraction) {
    const auto a = Supertonic3MultiArray::makeFloat32({1, 2, 3, 4}, {1, 2, 2});
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(a), (std::vector<float>{1, 2, 3, 4}));
    // The shape asks for 1 x 128 = 128 values and gets 3. The error text names the factory
    // function, and the expected and actual counts are kept in separate fields.
    const auto e = testsupport::caught<Supertonic3Error>([] { Supertonic3MultiArray::makeInt32({1, 2, 3}, {1, 128}); });
    EXPECT_EQ(e.text(), "makeInt32");
    EXPECT_EQ(e.expectedText(), "128 (shape [1, 128])");
    EXPECT_EQ(e.gotText(), "3");
    // An empty shape is a scalar: the product of no dimensions is 1, so exactly one value fits.
    EXPECT_EQ(Supertonic3MultiArray::makeFloat32({7}, {}).count(), 1);
    // A shape whose element count overflows is refused, not allocated.
    EXPECT_THROW(Supertonic3MultiArray::makeFloat32({}, {1 << 20, 1 << 20, 0, -1}), Supertonic3Error);
    // Integer tensors are converted on extraction, so the result is float whatever the element
    // type.
    const auto i = Supertonic3MultiArray::makeInt32({-1, 5}, {2});
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(i), (std::vector<float>{-1, 5}));
}

}  // namespace
