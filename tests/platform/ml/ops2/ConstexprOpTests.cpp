// Weight decompression ops, each decoded at load and fed to an add so the
// dense result is what a kernel sees. Expected values derived by hand.
#include <gtest/gtest.h>

#include "platform/ml/MLModel.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using optest::expectValues;
using testsupport::ModelWriter;

namespace {

// A model returning x + (the constant the statements define as `w`), fed zeros.
MLMultiArray runAdd(ModelWriter& w, const std::vector<std::string>& statements, const std::vector<std::int64_t>& shape) {
    // Declared before the model, so it is destroyed after it and the directory object outlives the
    // model loaded from it.
    testsupport::TempDirectory dir;
    auto x = w.input("x", "fp32", shape);
    // The statements go in before the add, which refers to their result by the name w. A test's
    // last statement must therefore define w with the given shape. Adding zeros then returns the
    // decoded constant itself.
    for (const auto& s : statements) w.statement(s);
    w.output(w.op("add", {{"x", x}, {"y", {"w", "fp32", shape}}}, "fp32", shape, "y"));
    const auto model = MLModel::load(w.write(dir / "C.mlmodelc"));
    MLMultiArray zeros(shape, MLMultiArrayDataType::Float32);
    return *model.prediction(MLDictionaryFeatureProvider({{"x", zeros}})).multiArray("y");
}

// Every op that defines w carries this name attribute; the tests splice it into the bracketed
// attribute list of the statement text.
const std::string kName = "name = tensor<string, []>(\"w\")";

}  // namespace

TEST(ConstexprOps, AffineDequantizePerChannelAndPerTensor) {
    ModelWriter a("ios16");
    // Each value is (q - zero_point) * scale with one pair per row. Row 0 gives (-3 - 1) * 0.5 =
    // -2 and row 1 gives (20 - 10) * 0.1 = 1. The tolerance covers 0.1, which has no exact binary
    // form.
    expectValues(runAdd(a,
                        {"tensor<fp32, [2, 3]> w = constexpr_affine_dequantize()[axis = tensor<int32, []>(0), " + kName +
                         ", quantized_data = tensor<int8, [2, 3]>([[-3, 0, 5], [10, 20, 30]]), scale = tensor<fp32, [2]>([0.5, "
                         "0.1]), zero_point = tensor<int8, [2]>([1, 10])];"},
                        {2, 3}),
                 {2, 3}, {-2, -0.5f, 2, 0, 1, 2}, 1e-6);
    ModelWriter b("ios16");
    // A scalar scale and zero point apply to the whole tensor. 255 must be read as unsigned: (255
    // - 128) * 0.5 = 63.5, whereas a signed reading would start from -1.
    expectValues(runAdd(b,
                        {"tensor<fp32, [4]> w = constexpr_affine_dequantize()[axis = tensor<int32, []>(0), " + kName +
                         ", quantized_data = tensor<uint8, [4]>([0, 128, 255, 10]), scale = tensor<fp32, []>(0.5), "
                         "zero_point = tensor<uint8, []>(128)];"},
                        {4}),
                 {4}, {-64, 0, 63.5f, -59});
    // Per channel along the last axis, from a weight file.
    ModelWriter c("ios16");
    // The offset is written into the text by hand, so it holds only while the blob written below
    // lands at 64.
    const std::string q = "tensor<int8, [2, 8]>(BLOBFILE(path = tensor<string, []>(\"@model_path/weights/weight.bin\"), offset = "
                          "tensor<uint64, []>(64)))";
    std::string bytes;
    // The stored values run from -4 to 3 in row 0 and from -3 to 4 in row 1, which covers both
    // signs. The cast through int8 keeps each bit pattern when it is stored as a char.
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<char>(static_cast<std::int8_t>(k - 4 + r)));
    c.blobConstant("unused_q", "int8", {2, 8}, bytes);  // writes the blob at offset 64
    std::vector<float> want;
    // This restates the scale as 0.25 * (k + 1) and the zero point as k % 2. For r = 1, k = 7 the
    // stored value is 4, so the result is 2.0 * (4 - 1) = 6.
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 8; ++k) want.push_back(0.25f * static_cast<float>(k + 1) * static_cast<float>(k - 4 + r - k % 2));
    expectValues(runAdd(c,
                        {"tensor<fp16, [2, 8]> w = constexpr_affine_dequantize()[axis = tensor<int32, []>(1), " + kName +
                         ", quantized_data = " + q +
                         ", scale = tensor<fp16, [8]>([0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0]), zero_point = "
                         "tensor<int8, [8]>([0, 1, 0, 1, 0, 1, 0, 1])];"},
                        {2, 8}),
                 {2, 8}, want, 1e-3);
}

TEST(ConstexprOps, Ios16LookupTableSparseMaskAndCast) {
    // 2-bit indices [3, 0, 1, 2, 2, 1] packed LSB-first: 3 | 1<<4 | 2<<6 = 147, 2 | 1<<2 = 6.
    ModelWriter a("ios16");
    // A table of four entries needs two bits per index. Index 3 picks 2, index 0 picks -1 and so
    // on, and the six indices take 12 bits, hence two bytes.
    expectValues(runAdd(a,
                        {"tensor<fp32, [2, 3]> w = constexpr_lut_to_dense()[indices = tensor<uint8, [2]>([147, 6]), "
                         "lut = tensor<fp32, [4]>([-1, 0, 0.5, 2]), " + kName + ", shape = tensor<uint32, [2]>([2, 3])];"},
                        {2, 3}),
                 {2, 3}, {2, -1, 0, 0.5f, 0.5f, 0});
    // Bits 1, 4 and 9 set: 2 | 16 = 18, then 1 << 1 = 2.
    ModelWriter b("ios16");
    // Bits are numbered across bytes in row-major order, so bit 9 is bit 1 of the second byte. The
    // non-zero values are used up in that order: 7 goes to position 1, 8 to position 4 and 9 to
    // position 9.
    expectValues(runAdd(b,
                        {"tensor<fp32, [2, 5]> w = constexpr_sparse_to_dense()[mask = tensor<uint8, [2]>([18, 2]), " + kName +
                         ", nonzero_data = tensor<fp32, [3]>([7, 8, 9]), shape = tensor<uint32, [2]>([2, 5])];"},
                        {2, 5}),
                 {2, 5}, {0, 7, 0, 0, 8, 0, 0, 0, 0, 9});
    ModelWriter c("ios16");
    // Both values are exact in fp16, so widening must reproduce them without error.
    expectValues(runAdd(c,
                        {"tensor<fp32, [2]> w = constexpr_cast()[" + kName +
                         ", output_dtype = tensor<string, []>(\"fp32\"), source_val = tensor<fp16, [2]>([1.5, -2])];"},
                        {2}),
                 {2}, {1.5f, -2});
    // Too few index bytes for the shape is a load error.
    ModelWriter d("ios16");
    // Twelve indices of two bits need three bytes and only two are given.
    EXPECT_THROW(runAdd(d,
                        {"tensor<fp32, [4, 3]> w = constexpr_lut_to_dense()[indices = tensor<uint8, [2]>([147, 6]), "
                         "lut = tensor<fp32, [4]>([-1, 0, 0.5, 2]), " + kName + ", shape = tensor<uint32, [2]>([4, 3])];"},
                        {4, 3}),
                 MLModelError);
}

TEST(ConstexprOps, Ios18GroupedAndVectorPalettes) {
    // Two row groups, one table each.
    ModelWriter a("ios18");
    // The table's first two dims count the groups along each axis, then come 4 entries of 1 value.
    // Row 1 uses the second table, so its indices 3, 2, 1, 0 read 40, 30, 20, 10.
    expectValues(runAdd(a,
                        {"tensor<fp32, [2, 4]> w = constexpr_lut_to_dense(indices = tensor<uint2, [2, 4]>([[0, 1, 2, 3], [3, 2, 1, 0]]), "
                         "lut = tensor<fp32, [2, 1, 4, 1]>([0, 1, 2, 3, 10, 20, 30, 40]))[" + kName + "];"},
                        {2, 4}),
                 {2, 4}, {0, 1, 2, 3, 40, 30, 20, 10});
    // Vector palettes of 3 values laid out along axis 1.
    ModelWriter b("ios18");
    // Each index yields three values, so two indices fill an axis of 6. Index 1 gives 4, 5, 6 and
    // index 0 gives 1, 2, 3.
    expectValues(runAdd(b,
                        {"tensor<fp32, [1, 6]> w = constexpr_lut_to_dense(indices = tensor<uint1, [1, 2]>([[1, 0]]), "
                         "lut = tensor<fp32, [1, 1, 2, 3]>([1, 2, 3, 4, 5, 6]), vector_axis = tensor<int32, []>(1))[" + kName + "];"},
                        {1, 6}),
                 {1, 6}, {4, 5, 6, 1, 2, 3});
    // 4-bit indices from the weight file, 16 entries.
    ModelWriter c("ios18");
    std::vector<std::int32_t> idx;
    std::vector<float> lut, want;
    for (int k = 0; k < 16; ++k) lut.push_back(static_cast<float>(k * k) / 4);
    // 7 has no common factor with 16, so the twelve indices are all different and reach both
    // halves of the table. For k = 3 the index is 21 % 16 = 5 and the value 25 / 4 = 6.25.
    for (int k = 0; k < 12; ++k) {
        idx.push_back((k * 7) % 16);
        want.push_back(lut[static_cast<std::size_t>(idx.back())]);
    }
    // The statement below refers to this constant as ix, so the two names must match.
    const auto ix = c.blobConstant("ix", "uint4", {3, 4}, testsupport::packBits(idx, 4));
    std::string lutText;
    // to_string prints six decimals, and quarters need only two, so the table survives the trip
    // through text exactly.
    for (std::size_t k = 0; k < lut.size(); ++k) lutText += (k ? ", " : "") + std::to_string(lut[k]);
    expectValues(runAdd(c,
                        {"tensor<fp32, [3, 4]> w = constexpr_lut_to_dense(indices = ix, lut = tensor<fp32, [1, 1, 16, 1]>([" +
                         lutText + "]))[" + kName + "];"},
                        {3, 4}),
                 {3, 4}, want, 1e-5);
}

TEST(ConstexprOps, Ios18BlockwiseShiftScaleFromInt4Weights) {
    ModelWriter a("ios18");
    // -8 and 7 are the ends of the int4 range. The negative values check that the four bits are
    // sign-extended when unpacked.
    const auto data = a.blobConstant("data", "int4", {2, 4}, testsupport::packBits({-8, -1, 0, 7, 1, 2, 3, 4}, 4));
    // Scale and offset are [2, 2] for data of [2, 4], so each pair covers a block of one row and
    // two columns. Block (0, 1) gives (7 - 1) * 2 = 12 and block (1, 0) gives (1 - 2) * 0.5 =
    // -0.5.
    expectValues(runAdd(a,
                        {"tensor<fp32, [2, 4]> w = constexpr_blockwise_shift_scale(data = data, "
                         "offset = tensor<fp32, [2, 2]>([[0, 1], [2, 0]]), scale = tensor<fp32, [2, 2]>([[1, 2], [0.5, 0.25]]))[" +
                         kName + "];"},
                        {2, 4}),
                 {2, 4}, {-8, -1, -2, 12, -0.5f, 0, 0.75f, 1});
    // Blocks must divide the data's dims.
    ModelWriter b("ios18");
    // Two blocks cannot split the three columns evenly.
    EXPECT_THROW(runAdd(b,
                        {"tensor<fp32, [2, 3]> w = constexpr_blockwise_shift_scale(data = tensor<int8, [2, 3]>([1, 2, 3, 4, 5, 6]), "
                         "scale = tensor<fp32, [1, 2]>([1, 2]))[" + kName + "];"},
                        {2, 3}),
                 MLModelError);
}

TEST(ConstexprOps, Ios18SparseCombinationsFeedSparseToDense) {
    ModelWriter a("ios18");
    // The mask is set at positions 0, 2 and 5 in row-major order, and these receive 5, 6 and 7 in
    // turn.
    expectValues(runAdd(a,
                        {"tensor<fp32, [2, 3]> w = constexpr_sparse_to_dense(mask = tensor<uint1, [2, 3]>([[1, 0, 1], [0, 0, 1]]), "
                         "nonzero_data = tensor<fp32, [3]>([5, 6, 7]))[" + kName + "];"},
                        {2, 3}),
                 {2, 3}, {5, 0, 6, 0, 0, 7});
    // Palettised non-zeros, then densified.
    ModelWriter b("ios18");
    // The first statement defines two results, the mask m and the values v, and the second
    // consumes both, so their order matters. Indices 1 and 0 look up 3 and -1, which land on the
    // diagonal.
    expectValues(runAdd(b,
                        {"tensor<uint1, [2, 2]> m, tensor<fp32, [2]> v = constexpr_lut_to_sparse(indices_mask = tensor<uint1, [2, 2]>([[1, 0], [0, 1]]), "
                         "indices_nonzero_data = tensor<uint1, [2]>([1, 0]), lut = tensor<fp32, [1, 1, 2, 1]>([-1, 3]))[name = tensor<string, []>(\"s\")];",
                         "tensor<fp32, [2, 2]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = v)[" + kName + "];"},
                        {2, 2}),
                 {2, 2}, {3, 0, 0, -1});
    // Quantised non-zeros with a scale per row block, then densified.
    ModelWriter c("ios18");
    // A value's scale depends on its place in the dense tensor, not on its place in the list. 4
    // sits in row 0 and becomes 4 * 0.5 = 2; 6 and 8 sit in row 1 and become 12 and 16.
    expectValues(runAdd(c,
                        {"tensor<uint1, [2, 2]> m, tensor<fp32, [3]> v = constexpr_sparse_blockwise_shift_scale(data_mask = tensor<uint1, [2, 2]>([[0, 1], [1, 1]]), "
                         "nonzero_data = tensor<int8, [3]>([4, 6, 8]), scale = tensor<fp32, [2, 1]>([[0.5], [2]]))[name = tensor<string, []>(\"s\")];",
                         "tensor<fp32, [2, 2]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = v)[" + kName + "];"},
                        {2, 2}),
                 {2, 2}, {0, 2, 12, 16});
    // A mask with more set bits than values is a load error.
    ModelWriter d("ios18");
    // Three bits are set for two values, so the last position would have nothing to read.
    EXPECT_THROW(runAdd(d,
                        {"tensor<fp32, [2, 2]> w = constexpr_sparse_to_dense(mask = tensor<uint1, [2, 2]>([1, 1, 1, 0]), "
                         "nonzero_data = tensor<fp32, [2]>([1, 2]))[" + kName + "];"},
                        {2, 2}),
                 MLModelError);
}
