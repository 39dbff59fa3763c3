/*
 * Checks the model description from JSON text to allocated buffers. decode builds a metadata value
 * and lets the JSON library's exceptions through; validate is a separate step that refuses values
 * too small, too large or inconsistent and names one field in its message. Derived sizes can be
 * read before validation, which is why nFFT and headDim are tested with zero input. LSEENDState
 * allocates zeroed arrays from the metadata and throws LSEENDError for values that validate
 * refuses. Most cases start from the tiny metadata and change a few fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "tests/support/Caught.hpp"
#include "tests/support/LSEENDModels.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDError.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDState.hpp"
#include "zuruduve/Shared/ANEMemoryUtils.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::LSEENDModelWriter;

namespace {

nlohmann::json snakeJson() { return nlohmann::json::parse(LSEENDModelWriter::snakeCaseJson(LSEENDModelWriter::tinyMetadata())); }

// Returns the tiny metadata with one key replaced. decode does not validate, so this can build
// values that validate refuses, such as zero heads.
LSEENDMetadata withField(const std::string& key, const nlohmann::json& value) {
    auto j = snakeJson();
    j[key] = value;
    return LSEENDMetadata::decode(j.dump());
}

// Looks at the logical elements that toFloats returns; the padding at the end of aligned rows is
// not examined.
bool allZero(const ml::MLMultiArray& a) {
    for (float v : a.toFloats())
        if (v != 0.0f) return false;
    return true;
}

}  // namespace

TEST(LSEENDMetadata, DecodesSnakeCaseAndExactKeysAndEncodesFieldNamesInOrder) {
    const LSEENDMetadata m = LSEENDMetadata::decode(LSEENDModelWriter::snakeCaseJson(LSEENDModelWriter::tinyMetadata()));
    EXPECT_EQ(m, LSEENDModelWriter::tinyMetadata());
    EXPECT_EQ(m.chunkSize(), 4);
    EXPECT_FLOAT_EQ(m.frameDurationSeconds(), 0.02f);
    EXPECT_EQ(m.maxNspks(), 4);
    EXPECT_EQ(m.convKernelSize(), 3);

    const std::string encoded = m.encode();
    EXPECT_EQ(LSEENDMetadata::decode(encoded), m);  // exact field names decode too
    const char* order[] = {"chunkSize", "frameDurationSeconds", "maxSpeakers", "sampleRate", "maxNspks",
                           "hopLength", "winLength", "nMels", "contextSize", "subsampling", "convDelay",
                           "nUnits", "nHeads", "encNLayers", "decNLayers", "convKernelSize"};
    std::size_t at = 0;
    for (const char* key : order) {
        // The search includes the quotes so that only a whole key matches. The position must not
        // go backwards: alphabetical output, the default of nlohmann::json, would put contextSize
        // ahead of frameDurationSeconds and fail.
        const auto pos = encoded.find(std::string("\"") + key + "\"");
        ASSERT_NE(pos, std::string::npos) << key;
        EXPECT_GE(pos, at) << key;
        at = pos;
    }
}

// A missing key, a wrong type and broken syntax each keep their own nlohmann exception type. Code
// that decodes and then validates therefore has two families of errors to handle, these and
// LSEENDError.
TEST(LSEENDMetadata, MissingOrMistypedKeysFailWithTheDecodersOwnError) {
    auto j = snakeJson();
    j.erase("n_heads");
    EXPECT_THROW(LSEENDMetadata::decode(j.dump()), nlohmann::json::out_of_range);
    EXPECT_THROW(withField("chunk_size", "4"), nlohmann::json::type_error);
    EXPECT_THROW(withField("frame_duration_seconds", "fast"), nlohmann::json::type_error);
    EXPECT_THROW(LSEENDMetadata::decode("[1, 2]"), nlohmann::json::type_error);
    EXPECT_THROW(LSEENDMetadata::decode("{not json"), nlohmann::json::parse_error);
}

TEST(LSEENDMetadata, DerivedValues) {
    struct Case {
        std::int64_t winLength, nFFT;
    } cases[] = {{400, 512}, {512, 512}, {513, 1024}, {1, 1}, {0, 0}, {-5, 0}, {200, 256}};
    // nFFT is the smallest power of two not below the window length: 512 stays 512, while 513 goes
    // to 1024. Lengths of zero or less give 0.
    for (const auto& c : cases) EXPECT_EQ(withField("win_length", c.winLength).nFFT(), c.nFFT) << c.winLength;
    // Two contexts and one frame, 2 * 3 + 1 = 7, plus (4 - 1) * 2 = 6 for the remaining steps.
    // With a chunk size of 1 the second term vanishes, so the subsampling of 7 below still gives
    // 7.
    EXPECT_EQ(LSEENDModelWriter::tinyMetadata().melFrames(), 13);
    // One output frame per step: the window is the two contexts and one frame.
    const auto one = withField("chunk_size", 1);
    EXPECT_EQ(one.melFrames(), 2 * 3 + 1);
    auto j = snakeJson();
    j["chunk_size"] = 1;
    j["subsampling"] = 7;
    EXPECT_EQ(LSEENDMetadata::decode(j.dump()).melFrames(), 7);
    EXPECT_EQ(LSEENDModelWriter::tinyMetadata().headDim(), 4);
    EXPECT_EQ(withField("n_heads", 3).headDim(), 2);  // truncates
    EXPECT_EQ(withField("n_heads", 0).headDim(), 0);  // no division by zero
}

TEST(LSEENDMetadata, ValidationRefusesValuesThatCannotSizeTheModel) {
    // validate reports failure by throwing, so a bare call is the check: an exception would fail
    // the test.
    LSEENDModelWriter::tinyMetadata().validate();
    withField("conv_delay", 0).validate();
    // Each row changes one key and expects the matching field name in the message. Nine heads over
    // 8 units would truncate to a head width of 0. The largest 64-bit window length has no power
    // of two above it that fits the type, so it must be refused before any rounding up can
    // overflow.
    struct Case {
        const char* key;
        nlohmann::json value;
        const char* field;
    } cases[] = {
        {"n_heads", 0, "nHeads"},
        {"n_heads", -2, "nHeads"},
        {"n_heads", 9, "nHeads"},  // wider than the units: no head dimension
        {"chunk_size", 0, "chunkSize"},
        {"max_speakers", -1, "maxSpeakers"},
        {"sample_rate", 0, "sampleRate"},
        {"n_mels", 0, "nMels"},
        {"subsampling", 0, "subsampling"},
        {"enc_n_layers", 0, "encNLayers"},
        {"dec_n_layers", -3, "decNLayers"},
        {"conv_kernel_size", 0, "convKernelSize"},
        {"conv_delay", -1, "convDelay"},
        {"frame_duration_seconds", 0.0, "frameDurationSeconds"},
        {"frame_duration_seconds", -0.1, "frameDurationSeconds"},
        {"context_size", 0, "contextSize"},
        {"max_nspks", std::int64_t{1} << 40, "maxNspks"},
        {"n_units", std::int64_t{1} << 40, "nUnits"},
        {"enc_n_layers", std::int64_t{1} << 27, "encNLayers"},  // each fine, the product too large
        {"win_length", std::numeric_limits<std::int64_t>::max(), "winLength"},
        {"sample_rate", std::int64_t{1} << 40, "sampleRate"},
    };
    for (const auto& c : cases) {
        const auto m = withField(c.key, c.value);
        const auto e = caught<LSEENDError>([&] { m.validate(); });
        EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed) << c.key;
        EXPECT_EQ(std::string(e.what()), std::string("Invalid LS-EEND metadata: ") + c.field) << c.key;
        // Nothing is allocated from such a metadata.
        EXPECT_THROW(LSEENDState{m}, LSEENDError) << c.key;
    }
    // JSON has no literal for infinity, so a finite double that overflows on narrowing to float
    // stands in for one. A test for being positive would accept the result, so validation has to
    // check for finiteness as well.
    auto nan = snakeJson();
    nan["frame_duration_seconds"] = 1e39;  // beyond a 32-bit float: infinity
    EXPECT_THROW(LSEENDMetadata::decode(nan.dump()).validate(), LSEENDError);
}

TEST(LSEENDMetadata, ValuesBeyondPlausibleModelsAreRefused) {
    struct Field {
        const char* key;
        std::int64_t highest;
        const char* field;
        // A subsampling of 64 needs a context of 32, because a window of 2 * 32 + 1 = 65 frames
        // must not be shorter than its step. A hop of 65536 needs an FFT at least that long, and a
        // chunk size of 1 keeps its audio queue small.
        std::vector<std::pair<const char*, std::int64_t>> with;  // what the highest value needs beside it
    } fields[] = {
        {"max_speakers", 64, "maxSpeakers", {}},
        {"max_nspks", 64, "maxNspks", {}},
        {"n_mels", 512, "nMels", {}},
        {"chunk_size", 4096, "chunkSize", {}},
        {"context_size", 4096, "contextSize", {}},
        {"conv_delay", 4096, "convDelay", {}},
        {"conv_kernel_size", 4096, "convKernelSize", {}},
        {"subsampling", 64, "subsampling", {{"context_size", 32}}},
        {"sample_rate", 384000, "sampleRate", {}},
        {"hop_length", 65536, "hopLength", {{"win_length", 65536}, {"chunk_size", 1}}},
        {"win_length", 65536, "winLength", {}},
        {"enc_n_layers", 128, "encNLayers", {}},
        {"dec_n_layers", 128, "decNLayers", {}},
    };
    auto withValues = [](const std::vector<std::pair<const char*, std::int64_t>>& values) {
        auto j = snakeJson();
        for (const auto& [key, value] : values) j[key] = value;
        return LSEENDMetadata::decode(j.dump());
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.key);
        auto values = f.with;
        values.emplace_back(f.key, f.highest);
        EXPECT_NO_THROW(withValues(values).validate());
        // The tested key was added last, so back() is the value raised one past its limit while
        // its companions stay put.
        values.back().second += 1;
        const auto e = caught<LSEENDError>([&] { withValues(values).validate(); });
        EXPECT_EQ(std::string(e.what()), std::string("Invalid LS-EEND metadata: ") + f.field);
    }
    LSEENDModelWriter::realisticWidth(10).metadata.validate();

    // Values each in range whose buffers add up to gigabytes: the field
    // sizing the largest buffer is named.
    struct Case {
        const char* what;
        // The sizes follow from the state's shapes at 4 bytes a value. Encoder retention with one
        // head of width 8192 in 8 layers takes 8 * 8192 * 8192 * 4 bytes = 2 GiB. The convolution
        // cache takes 4096 * 8192 * 4 bytes = 128 MiB for its single layer.
        std::vector<std::pair<const char*, std::int64_t>> values;
        // For the flushed silence, the delay term is 4096 * 64 * 160, about 42 million samples,
        // and the context term is 4096 * 32768, about 134 million. The last two rows are small but
        // inconsistent: a hop of 300 exceeds the FFT of 256, and a step of 8 exceeds the 7-frame
        // base window.
        const char* field;
    } cases[] = {
        {"the timeline of 2^28 slots", {{"max_speakers", std::int64_t{1} << 28}, {"chunk_size", 1}}, "maxSpeakers"},
        {"2 GiB of encoder retention", {{"n_units", 8192}, {"n_heads", 1}, {"enc_n_layers", 8}}, "encNLayers"},
        {"decoder retention", {{"n_units", 1024}, {"n_heads", 1}, {"max_nspks", 64}, {"dec_n_layers", 2}}, "decNLayers"},
        {"convolution cache", {{"n_units", 8192}, {"n_heads", 256}, {"conv_kernel_size", 4096}}, "convKernelSize"},
        {"audio queue", {{"chunk_size", 4096}, {"subsampling", 64}, {"context_size", 32}, {"win_length", 1024},
                         {"hop_length", 1024}}, "hopLength"},
        // 8 MiB of values, 128 MiB as allocated: each row of one value padded to 16.
        {"decoder retention in heads of width 1",
         {{"n_units", 256}, {"n_heads", 256}, {"max_nspks", 64}, {"dec_n_layers", 128}}, "decNLayers"},
        // The end of a session pushes the delay's and the context's samples as silence.
        {"silence flushed for the CNN delay",
         {{"subsampling", 64}, {"context_size", 32}, {"conv_delay", 4096}, {"hop_length", 160}},
         "convDelay"},
        {"silence flushed for the context", {{"context_size", 4096}, {"win_length", 65536}, {"hop_length", 32768}},
         "contextSize"},
        // Windows that step past their end leave the queues' read position
        // beyond their data (the next append erased past the end).
        {"a hop beyond the FFT", {{"hop_length", 300}}, "hopLength"},
        {"mel windows shorter than their step", {{"subsampling", 8}}, "contextSize"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto m = withValues(c.values);
        const auto e = caught<LSEENDError>([&] { m.validate(); });
        EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
        EXPECT_EQ(std::string(e.what()), std::string("Invalid LS-EEND metadata: ") + c.field);
    }
}

TEST(LSEENDState, ShapesZerosResetAndDeepCopies) {
    const auto m = LSEENDModelWriter::tinyMetadata();
    LSEENDState s(m);
    // With 8 units in 2 heads, the last two dimensions are head width by head width, 4 by 4.
    // Retention memory therefore grows with the square of the head width.
    EXPECT_EQ(s.encRetKv.shape(), (std::vector<std::int64_t>{1, 1, 2, 4, 4}));
    EXPECT_EQ(s.encRetScale.shape(), (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(s.encConvCache.shape(), (std::vector<std::int64_t>{1, 1, 3, 8}));
    EXPECT_EQ(s.cnnWindow.shape(), (std::vector<std::int64_t>{1, 8, 4}));
    EXPECT_EQ(s.decRetKv.shape(), (std::vector<std::int64_t>{1, 4, 2, 4, 4}));
    EXPECT_EQ(s.decRetScale.shape(), (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(s.encRetKv.strides().back(), 1);
    EXPECT_GT(s.encRetKv.strides()[3], 4);  // aligned rows are wider than the logical ones
    for (const auto* a : {&s.encRetKv, &s.encRetScale, &s.encConvCache, &s.cnnWindow, &s.decRetKv, &s.decRetScale})
        EXPECT_TRUE(allZero(*a));

    // Distinct values, 1 at index 0 and 2 at index 1, expose a copy that mixes up rows. Indexes
    // count logical elements, so the wider aligned rows do not shift them.
    for (std::int64_t i = 0; i < s.encRetKv.count(); ++i) s.encRetKv.setValue(i, static_cast<double>(i + 1));
    s.decRetScale.setValue(0, 3.5);
    const LSEENDState deep = s.copy();
    EXPECT_FALSE(deep.encRetKv.sameArray(s.encRetKv));
    EXPECT_EQ(deep.encRetKv.toFloats(), s.encRetKv.toFloats());
    const LSEENDState shared = s;  // copying the value shares the arrays
    // Writing through s shows the difference: the plain copy sees -1, while the deep copy keeps
    // the 1 written earlier.
    s.encRetKv.setValue(0, -1.0);
    EXPECT_EQ(shared.encRetKv.value(0), -1.0);
    EXPECT_EQ(deep.encRetKv.value(0), 1.0);

    // copy(to:) honours both layouts: a dense destination reads the same values.
    const LSEENDState dense(ml::MLMultiArray({1, 1, 2, 4, 4}, ml::MLMultiArrayDataType::Float32),
                            ml::MLMultiArray({1, 1}, ml::MLMultiArrayDataType::Float32),
                            ml::MLMultiArray({1, 1, 3, 8}, ml::MLMultiArrayDataType::Float32),
                            ml::MLMultiArray({1, 8, 4}, ml::MLMultiArrayDataType::Float32),
                            ml::MLMultiArray({1, 4, 2, 4, 4}, ml::MLMultiArrayDataType::Float32),
                            ml::MLMultiArray({1, 1}, ml::MLMultiArrayDataType::Float32));
    const ml::MLMultiArray before = dense.encRetKv;
    // Copies values into the arrays that dense already owns instead of replacing them, which the
    // saved handle confirms. The const on dense covers its handles, not the elements behind them.
    s.copy(dense);
    EXPECT_TRUE(dense.encRetKv.sameArray(before));
    EXPECT_EQ(dense.encRetKv.toFloats(), s.encRetKv.toFloats());
    EXPECT_EQ(dense.decRetScale.value(0), 3.5);

    s.reset();
    for (const auto* a : {&s.encRetKv, &s.decRetScale}) EXPECT_TRUE(allZero(*a));
    // Index 1 was filled with 2, so the deep copy has also outlived the reset of its source.
    EXPECT_EQ(deep.encRetKv.value(1), 2.0);
}
