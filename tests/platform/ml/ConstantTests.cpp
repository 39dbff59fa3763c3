// Constants of every blob type, inline literal spellings, and weight sharing.
#include <cstring>

#include "platform/accel/Half.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"

using optest::expectValues;
using testsupport::ModelWriter;

namespace {

// Routes the constant through an identity op named "y", because a prediction returns op results by
// output name. The model has no inputs, hence the empty feature map. Values come back as float,
// which is exact for the integers used in these tests, the largest being 100000.
std::vector<float> runConst(ModelWriter& w, const testsupport::MilValue& c, const std::string& outType) {
    auto x = w.op("identity", {{"x", c}}, outType, c.shape, "y");
    w.output(x);
    testsupport::TempDirectory dir;
    const auto m = ml::MLModel::load(w.write(dir / "C.mlmodelc"));
    const auto y = *m.prediction(ml::MLDictionaryFeatureProvider(std::map<std::string, ml::MLFeatureValue>{})).multiArray("y");
    return y.toFloats();
}

// Copies the elements in the host's byte order, so T must be trivially copyable.
template <class T>
std::string bytesOf(const std::vector<T>& v) {
    std::string s(v.size() * sizeof(T), '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return s;
}

}  // namespace

TEST(Constants, EveryBlobTypeDecodes) {
    struct Case {
        const char* dtype;
        std::string bytes;
        std::vector<float> want;
    };
    const std::vector<std::int32_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Ten elements leave the 1, 2, 3 and 6 bit types ending inside a byte (3 bits: 30 bits in
    // all), and the 3 and 6 bit ones also have elements that straddle two bytes. Signed types
    // include their lowest value, so a missing sign extension shows.
    const std::vector<Case> cases = {
        {"int8", bytesOf(std::vector<std::int8_t>{-128, -1, 0, 1, 2, 3, 4, 5, 6, 127}), {-128, -1, 0, 1, 2, 3, 4, 5, 6, 127}},
        {"uint8", bytesOf(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 200, 255}), {0, 1, 2, 3, 4, 5, 6, 7, 200, 255}},
        {"int16", bytesOf(std::vector<std::int16_t>{-32768, -2, 0, 1, 2, 3, 4, 5, 6, 32767}), {-32768, -2, 0, 1, 2, 3, 4, 5, 6, 32767}},
        {"uint16", bytesOf(std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 65535}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 65535}},
        {"int32", bytesOf(std::vector<std::int32_t>{-5, 1, 2, 3, 4, 5, 6, 7, 8, 100000}), {-5, 1, 2, 3, 4, 5, 6, 7, 8, 100000}},
        {"uint32", bytesOf(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 70000}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 70000}},
        {"int4", testsupport::packBits({-8, -1, 0, 1, 2, 3, 4, 5, 6, 7}, 4), {-8, -1, 0, 1, 2, 3, 4, 5, 6, 7}},
        {"uint1", testsupport::packBits({1, 0, 1, 1, 0, 0, 1, 0, 1, 1}, 1), {1, 0, 1, 1, 0, 0, 1, 0, 1, 1}},
        {"uint2", testsupport::packBits({0, 1, 2, 3, 3, 2, 1, 0, 2, 2}, 2), {0, 1, 2, 3, 3, 2, 1, 0, 2, 2}},
        {"uint3", testsupport::packBits({0, 1, 2, 3, 4, 5, 6, 7, 5, 3}, 3), {0, 1, 2, 3, 4, 5, 6, 7, 5, 3}},
        {"uint4", testsupport::packBits({0, 15, 2, 3, 4, 5, 6, 7, 8, 9}, 4), {0, 15, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"uint6", testsupport::packBits({0, 63, 2, 33, 4, 5, 6, 7, 8, 62}, 6), {0, 63, 2, 33, 4, 5, 6, 7, 8, 62}},
    };
    for (const auto& c : cases) {
        ModelWriter w;
        auto k = w.blobConstant("k", c.dtype, {10}, c.bytes);
        EXPECT_EQ(runConst(w, k, c.dtype), c.want) << c.dtype;
    }
    ModelWriter h;
    // 65504 is the largest finite half, 0.1 has no exact half, and 1e-7 lands among the
    // subnormals. The expected values therefore go through the same rounding to half and back
    // instead of being compared with the floats listed here.
    const std::vector<float> halves = {0.5f, -1, 2, 65504, 0.1f, 3, 4, 5, 6, 1e-7f};
    auto k = h.blobConstant("k", "fp16", {2, 5}, testsupport::fp16Bytes(halves));
    const auto got = runConst(h, k, "fp16");
    for (std::size_t i = 0; i < halves.size(); ++i)
        EXPECT_EQ(got[i], platform::accel::halfToFloat(platform::accel::floatToHalf(halves[i])));
}

TEST(Constants, InlineLiteralSpellings) {
    ModelWriter w;
    // The hex float 0x1.8p+1 is 1.5 times 2, so 3 exactly. 1e-3 has no exact binary form and is
    // compared within a few units in the last place.
    w.statement("tensor<fp32, [2, 2]> k = const()[name = tensor<string, []>(\"k\"), val = tensor<fp32, [2, 2]>([[0x1.8p+1, -inf], [1e-3, -2.5]])];");
    const auto got = runConst(w, {"k", "fp32", {2, 2}}, "fp32");
    EXPECT_EQ(got[0], 3.0f);
    EXPECT_TRUE(std::isinf(got[1]) && got[1] < 0);
    EXPECT_FLOAT_EQ(got[2], 1e-3f);
    EXPECT_EQ(got[3], -2.5f);
    // The modern style writes a scalar as plain `int32`, without a tensor type; its shape is
    // empty, yet it still reads back as one element.
    ModelWriter m("ios18", ModelWriter::Style::modern);
    m.statement("int32 k = const()[name = string(\"k\"), val = int32(-7)];");
    EXPECT_EQ(runConst(m, {"k", "int32", {}}, "int32"), (std::vector<float>{-7}));
}

TEST(Constants, BlobTypeMustMatchTheDeclaredType) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    // Must stay the first blob this writer stores: the statement for j below spells out its
    // offset, 64, by hand.
    auto k = w.blobConstant("k", "int8", {10}, std::string(10, '\1'));
    // Re-declare the same blob as fp16: the blob says int8.
    w.statement("tensor<fp16, [10]> j = const()[name = tensor<string, []>(\"j\"), val = tensor<fp16, [10]>(BLOBFILE(path = tensor<string, []>(\"@model_path/weights/weight.bin\"), offset = tensor<uint64, []>(64)))];");
    w.output(w.op("identity", {{"x", {"j", "fp16", {10}}}}, "fp16", {10}, "y"));
    try {
        ml::MLModel::load(w.write(dir / "M.mlmodelc"));
        FAIL();
    } catch (const ml::MLModelError& e) {
        // The error must be of the malformed-model kind and carry a line number above 0, so that
        // it points into the model text.
        EXPECT_EQ(e.kind(), ml::MLModelError::Kind::malformedModel);
        EXPECT_GT(e.line(), 0);
    }
    (void)k;
}
