// Weights kept in their stored precision: every op family that reads them
// (linear, matmul with a constant on either side, einsum, gather, lstm, gru,
// conv, conv_transpose) against the same model with the dequantised values as
// plain fp32 constants, for fp16, int8 per channel, int8 blockwise, 4-bit
// scalar and vector palettes and sparse weights (alone, with int8 and with a
// palette); the portable kernel path forced; the runtime's accounting of
// resident weight bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "platform/accel/ArmFeatures.hpp"
#include "platform/accel/Half.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/EveryIsa.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using platform::accel::Isa;
using testsupport::MilValue;
using testsupport::ModelWriter;

namespace {

// The way a test weight is written to the model. fp32 is the reference the others are compared
// with. A new form needs a name in formName, a branch in writeWeight and an entry in the
// instantiation of StoredWeightOps.
enum class Form {
    fp32,
    fp16,
    int8PerChannel,
    int8Blockwise,
    palette4,
    vectorPalette,
    sparseFp16,
    sparseInt8,
    sparsePalette4,
    sparseMaskBytes  // the iOS16 form: a byte mask and float32 values (an iOS17 program)
};

// The name serves as a model's file name and as the suffix of a parameterised test, so it has to
// be unique and made of letters, digits or underscores, as googletest requires.
const char* formName(Form f) {
    switch (f) {
        case Form::fp32: return "fp32";
        case Form::fp16: return "fp16";
        case Form::int8PerChannel: return "int8PerChannel";
        case Form::int8Blockwise: return "int8Blockwise";
        case Form::palette4: return "palette4";
        case Form::vectorPalette: return "vectorPalette";
        case Form::sparseFp16: return "sparseFp16";
        case Form::sparseInt8: return "sparseInt8";
        case Form::sparsePalette4: return "sparsePalette4";
        case Form::sparseMaskBytes: return "sparseMaskBytes";
    }
    return "?";
}

// Multiplies the dimensions from index `from` on. A start at or past the end gives 1, which
// writeWeight relies on for matrices: {40, 48} from 2 is 1, while {12, 8, 3} from 2 is 3.
std::int64_t product(const std::vector<std::int64_t>& s, std::size_t from = 0) {
    std::int64_t n = 1;
    for (std::size_t i = from; i < s.size(); ++i) n *= s[i];
    return n;
}

// Writes a weight in `form` (rows = shape[0]); `dense` receives the values it
// stands for, derived here independently of the runtime.
MilValue writeWeight(ModelWriter& w, Form form, const std::string& name, const std::vector<std::int64_t>& shape,
                     unsigned seed, std::vector<float>& dense) {
    // Weights are treated as row-major. cols is the number of values under one index of dim 0, and
    // inner the number under one index of dim 1. For {12, 8, 3}: n = 288, rows = 12, cols = 24,
    // inner = 3.
    const std::int64_t n = product(shape), rows = shape[0], cols = n / rows, inner = product(shape, 2);
    // The generator is seeded by the caller, so the same form, shape and seed give the same weight
    // in each model. Runs on different instruction sets can therefore share one reference.
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> q8(-127, 127), q4(0, 15);
    // Starts from zeros; the sparse forms depend on this, as they write the set positions and skip
    // the others.
    dense.assign(static_cast<std::size_t>(n), 0.0f);
    switch (form) {
        case Form::fp32:
        case Form::fp16: {
            // For fp16 the expected value goes through half precision and back, because the stored
            // weight has already lost those bits. Comparing with the unrounded floats would count
            // that loss as a runtime error.
            const auto v = testsupport::randomValues(static_cast<std::size_t>(n), seed, 0.5f);
            for (std::size_t k = 0; k < v.size(); ++k)
                dense[k] = form == Form::fp32 ? v[k] : platform::accel::halfToFloat(platform::accel::floatToHalf(v[k]));
            return w.constant(name, form == Form::fp32 ? "fp32" : "fp16", shape, v);
        }
        case Form::int8PerChannel: {
            std::string bytes;
            std::vector<float> scale;
            std::vector<std::int32_t> zero;
            for (std::int64_t r = 0; r < rows; ++r) {
                // Scales repeat every five rows and zero points every three, so neighbouring rows
                // differ and a row read with the wrong parameters shows up. Row 7 gets 0.004 * 3 =
                // 0.012 and a zero point of 7 % 3 - 1 = 0.
                scale.push_back(0.004f * static_cast<float>(1 + r % 5));
                zero.push_back(static_cast<std::int32_t>(r % 3) - 1);
            }
            for (std::int64_t k = 0; k < n; ++k) {
                const int q = q8(g);
                bytes.push_back(static_cast<char>(static_cast<std::int8_t>(q)));
                // The parameters go by dim 0, whatever the rank. In row 1 the scale is 0.008 and
                // the zero point 0, so a code of 50 stands for 0.4.
                const auto r = static_cast<std::size_t>(k / cols);
                dense[static_cast<std::size_t>(k)] = scale[r] * (static_cast<float>(q) - static_cast<float>(zero[r]));
            }
            const auto qv = w.blobConstant(name + "_q", "int8", shape, bytes);
            const auto sv = w.constant(name + "_s", "fp32", {rows}, scale);
            const auto zv = w.constantInts(name + "_z", "int8", {rows}, zero);
            return w.op("constexpr_affine_dequantize",
                        {{"quantized_data", qv}, {"zero_point", zv}, {"scale", sv}, {"axis", w.scalarInt(0)}}, "fp32", shape,
                        name);
        }
        case Form::int8Blockwise: {
            // Blocks of 4 along dim 1 (each spanning the trailing dims).
            const std::int64_t blocks = shape[1] / 4;
            // The scale's shape has the weight's rank, with the number of blocks in each
            // dimension: {12, 8, 3} has scales of shape {12, 2, 1}.
            std::vector<std::int64_t> gshape(shape.size(), 1);
            gshape[0] = rows;
            gshape[1] = blocks;
            std::vector<float> scale, offset;
            for (std::int64_t k = 0; k < rows * blocks; ++k) {
                scale.push_back(0.003f * static_cast<float>(1 + k % 7));
                offset.push_back(static_cast<float>(k % 5) - 2.0f);
            }
            std::string bytes;
            for (std::int64_t k = 0; k < n; ++k) {
                const int q = q8(g);
                bytes.push_back(static_cast<char>(static_cast<std::int8_t>(q)));
                // Finds the row, then the index along dim 1, then its block. In {12, 8, 3}, k = 41
                // is row 1 with 17 left over, so i1 = 17 / 3 = 5 and b = 1 * 2 + 5 / 4 = 3: scale
                // 0.003 * 4 = 0.012 and offset 3 - 2 = 1.
                const std::int64_t r = k / cols, i1 = (k % cols) / inner;
                const auto b = static_cast<std::size_t>(r * blocks + i1 / 4);
                dense[static_cast<std::size_t>(k)] = scale[b] * (static_cast<float>(q) - offset[b]);
            }
            const auto qv = w.blobConstant(name + "_q", "int8", shape, bytes);
            const auto sv = w.constant(name + "_s", "fp32", gshape, scale);
            const auto ov = w.constant(name + "_o", "fp32", gshape, offset);
            return w.op("constexpr_blockwise_shift_scale", {{"data", qv}, {"scale", sv}, {"offset", ov}}, "fp32", shape, name);
        }
        case Form::palette4: {
            // One 16-entry table per half of the rows (one for odd row counts).
            const std::int64_t groups = rows % 2 == 0 ? 2 : 1;
            // The table's shape is the number of groups along each weight dimension, followed by
            // the entries per table and the values per entry. A {40, 48} weight gets {2, 1, 16,
            // 1}.
            std::vector<std::int64_t> lshape(shape.size(), 1);
            lshape[0] = groups;
            lshape.push_back(16);
            lshape.push_back(1);
            const auto lut = testsupport::randomValues(static_cast<std::size_t>(groups * 16), seed + 1, 0.5f);
            std::vector<std::int32_t> idx;
            for (std::int64_t k = 0; k < n; ++k) {
                idx.push_back(q4(g));
                // Row 25 of 40 falls in group 25 / 20 = 1, so its index picks from entries 16 to
                // 31 of the flat table.
                const std::int64_t grp = (k / cols) / (rows / groups);
                dense[static_cast<std::size_t>(k)] = lut[static_cast<std::size_t>(grp * 16 + idx.back())];
            }
            const auto iv = w.blobConstant(name + "_i", "uint4", shape, testsupport::packBits(idx, 4));
            const auto lv = w.constant(name + "_l", "fp32", lshape, lut);
            return w.op("constexpr_lut_to_dense", {{"indices", iv}, {"lut", lv}}, "fp32", shape, name);
        }
        case Form::vectorPalette: {
            // Pairs of values per 4-bit index, along the last dim when it is
            // even, else along dim 0; one table per half of the index rows.
            const auto rank = static_cast<int>(shape.size());
            // Dim 0 has to be even when the last dim is odd, since the chosen axis is halved next.
            // {40, 48} pairs along dim 1; {12, 8, 3} pairs along dim 0.
            const int axis = shape.back() % 2 == 0 ? rank - 1 : 0;
            std::vector<std::int64_t> ishape = shape;
            ishape[static_cast<std::size_t>(axis)] /= 2;
            // Groups are counted over the rows of the index tensor, which are half the weight's
            // rows when the axis is 0. For {12, 8, 3} the indices are {6, 8, 3}: irows = 6, icols
            // = 144 / 6 = 24, and two groups of three index rows.
            const std::int64_t irows = ishape[0], icols = n / 2 / irows, groups = irows % 2 == 0 ? 2 : 1;
            std::vector<std::int64_t> lshape(shape.size(), 1);
            lshape[0] = groups;
            lshape.push_back(16);
            lshape.push_back(2);
            const auto lut = testsupport::randomValues(static_cast<std::size_t>(groups * 32), seed + 1, 0.5f);
            // axisLen is the index count along the paired axis, and `after` the number of values
            // under one step of it. With axis 0 on {12, 8, 3} they are 6 and 24; with the last
            // axis `after` is 1.
            const std::int64_t axisLen = ishape[static_cast<std::size_t>(axis)], after = product(shape, static_cast<std::size_t>(axis) + 1);
            std::vector<std::int32_t> idx;
            for (std::int64_t p = 0; p < n / 2; ++p) {
                idx.push_back(q4(g));
                const std::int64_t grp = (p / icols) / (irows / groups);
                // Splits an index position into the part before the axis, the place on it and the
                // part behind it.
                const std::int64_t o = p / (axisLen * after), a = (p / after) % axisLen, in = p % after;
                for (std::int64_t v = 0; v < 2; ++v) {
                    // The axis is twice as long in the weight as in the indices, and the two
                    // values of a pair lie `after` apart. On {12, 8, 3}, p = 30 has o = 0, a = 1
                    // and in = 6, giving k = 2 * 24 + 6 = 54 and 3 * 24 + 6 = 78: rows 2 and 3,
                    // the same column.
                    const std::int64_t k = (o * axisLen * 2 + a * 2 + v) * after + in;
                    dense[static_cast<std::size_t>(k)] = lut[static_cast<std::size_t>((grp * 16 + idx.back()) * 2 + v)];
                }
            }
            const auto iv = w.blobConstant(name + "_i", "uint4", ishape, testsupport::packBits(idx, 4));
            const auto lv = w.constant(name + "_l", "fp32", lshape, lut);
            return w.op("constexpr_lut_to_dense", {{"indices", iv}, {"lut", lv}, {"vector_axis", w.scalarInt(axis)}}, "fp32",
                        shape, name);
        }
        case Form::sparseFp16:
        case Form::sparseInt8:
        case Form::sparsePalette4:
        case Form::sparseMaskBytes: {
            // About half the positions set; values as fp16, as int8 with a
            // scale and offset per row, or as 4-bit indices into a table per
            // half of the rows.
            std::bernoulli_distribution keep(0.5);
            // The whole mask is drawn before any value, so the packed mask and the count of set
            // positions are settled before the codes are drawn from the same generator.
            std::vector<std::int32_t> maskBits;
            for (std::int64_t k = 0; k < n; ++k) maskBits.push_back(keep(g) ? 1 : 0);
            const std::string packedMask = testsupport::packBits(maskBits, 1);
            // The byte mask is a flat list of packed bytes and says nothing of the weight's
            // dimensions, which is why that form passes them as a separate argument later. The
            // uint1 mask carries the shape itself.
            const auto mv = form == Form::sparseMaskBytes
                                ? w.blobConstant(name + "_m", "uint8", {static_cast<std::int64_t>(packedMask.size())}, packedMask)
                                : w.blobConstant(name + "_m", "uint1", shape, packedMask);
            std::vector<float> values;
            std::vector<std::int32_t> codes;
            std::string bytes;
            std::vector<std::int64_t> gshape(shape.size(), 1);
            // One scale and one offset per row: the other dimensions stay 1, so a parameter spans
            // the whole row.
            gshape[0] = rows;
            std::vector<float> scale, offset;
            for (std::int64_t r = 0; r < rows; ++r) {
                scale.push_back(0.005f * static_cast<float>(1 + r % 4));
                offset.push_back(static_cast<float>(r % 3) - 1.0f);
            }
            const std::int64_t groups = rows % 2 == 0 ? 2 : 1;
            const auto lut = testsupport::randomValues(static_cast<std::size_t>(groups * 16), seed + 1, 0.5f);
            const auto fv = testsupport::randomValues(static_cast<std::size_t>(n), seed, 0.5f);
            // Values are appended in row-major order of the set positions, so the j-th stored
            // value belongs to the j-th set bit. For mask bits 0, 1, 0, 1 the stored values 0 and
            // 1 land at positions 1 and 3.
            for (std::int64_t k = 0; k < n; ++k) {
                if (!maskBits[static_cast<std::size_t>(k)]) continue;
                const auto r = static_cast<std::size_t>(k / cols);
                auto& d = dense[static_cast<std::size_t>(k)];
                if (form == Form::sparseMaskBytes) {
                    // The value is taken by position k in fv rather than by its rank among the set
                    // bits, so the mask decides which values are kept and not what they are.
                    values.push_back(fv[static_cast<std::size_t>(k)]);
                    d = values.back();
                } else if (form == Form::sparseFp16) {
                    values.push_back(fv[static_cast<std::size_t>(k)]);
                    d = platform::accel::halfToFloat(platform::accel::floatToHalf(values.back()));
                } else if (form == Form::sparseInt8) {
                    const int q = q8(g);
                    bytes.push_back(static_cast<char>(static_cast<std::int8_t>(q)));
                    d = scale[r] * (static_cast<float>(q) - offset[r]);
                } else {
                    codes.push_back(q4(g));
                    // The table goes by the row in the dense weight, not by the place in the
                    // stored list. Row 30 of 48 uses table 30 / 24 = 1 however many earlier
                    // positions were empty.
                    const std::int64_t grp = static_cast<std::int64_t>(r) / (rows / groups);
                    d = lut[static_cast<std::size_t>(grp * 16 + codes.back())];
                }
            }
            // fp16 and fp32 values need no decoding step of their own, so one op puts them
            // straight on the mask. The other two sparse forms need two ops.
            if (form == Form::sparseFp16) {
                const auto vv = w.constant(name + "_v", "fp16", {static_cast<std::int64_t>(values.size())}, values);
                return w.op("constexpr_sparse_to_dense", {{"nonzero_data", vv}, {"mask", mv}}, "fp32", shape, name);
            }
            if (form == Form::sparseMaskBytes) {
                const auto vv = w.constant(name + "_v", "fp32", {static_cast<std::int64_t>(values.size())}, values);
                std::vector<std::int32_t> dims(shape.begin(), shape.end());
                const auto sh = w.constantInts(name + "_sh", "uint32", {static_cast<std::int64_t>(dims.size())}, dims);
                return w.op("constexpr_sparse_to_dense", {{"nonzero_data", vv}, {"mask", mv}, {"shape", sh}}, "fp32", shape, name);
            }
            // The first of the two ops decodes the stored values and hands on a pair: the mask,
            // then the decoded values as a one-dimensional fp32 list. The closing op takes them as
            // parts[0] and parts[1], so the order of the declared outputs matters.
            std::vector<MilValue> parts;
            if (form == Form::sparseInt8) {
                const auto qv = w.blobConstant(name + "_q", "int8", {static_cast<std::int64_t>(bytes.size())}, bytes);
                parts = w.opN("constexpr_sparse_blockwise_shift_scale",
                              {{"data_mask", mv},
                               {"nonzero_data", qv},
                               {"scale", w.constant(name + "_s", "fp32", gshape, scale)},
                               {"offset", w.constant(name + "_o", "fp32", gshape, offset)}},
                              {{"uint1", shape}, {"fp32", {static_cast<std::int64_t>(bytes.size())}}});
            } else {
                std::vector<std::int64_t> lshape(shape.size(), 1);
                lshape[0] = groups;
                lshape.push_back(16);
                lshape.push_back(1);
                const auto count = static_cast<std::int64_t>(codes.size());
                const auto iv = w.blobConstant(name + "_i", "uint4", {count}, testsupport::packBits(codes, 4));
                parts = w.opN("constexpr_lut_to_sparse",
                              {{"indices_mask", mv}, {"indices_nonzero_data", iv}, {"lut", w.constant(name + "_l", "fp32", lshape, lut)}},
                              {{"uint1", shape}, {"fp32", {count}}});
            }
            return w.op("constexpr_sparse_to_dense", {{"nonzero_data", parts[1]}, {"mask", parts[0]}}, "fp32", shape, name);
        }
    }
    return {};
}

// Values are held as floats for int32 inputs as well; runModel picks the array type from dtype and
// setFloats fills it.
struct Feed {
    std::string name, dtype;
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// Builds a model: declares its inputs, wires weights through `weight`, returns the outputs.
using WeightFn = std::function<MilValue(const std::string&, const std::vector<std::int64_t>&)>;
using Builder = std::function<std::vector<MilValue>(ModelWriter&, const WeightFn&)>;

// What one run leaves for comparison. The byte count is taken after the prediction, so it covers
// what the model holds by then and not just what loading brought in.
struct Loaded {
    std::vector<std::vector<float>> outputs;  // in the builder's order
    std::size_t residentBytes = 0;
};

// `dense` links the runs of one comparison. A compressed run fills it by weight name and a later
// fp32 run writes those values as plain constants, so the compressed run must come first. Weight
// names within a builder must differ, or the second weight would replace the first one's entry.
Loaded runModel(Form form, const Builder& build, const std::vector<Feed>& feeds,
                std::map<std::string, std::vector<float>>& dense, const std::filesystem::path& dir) {
    ModelWriter w(form == Form::sparseMaskBytes ? "ios17" : "ios18");
    // Weights get seeds 11, 12 and so on in the order the builder asks for them. The count
    // restarts with each call, so repeated runs of a form see the same weights.
    unsigned seed = 11;
    const WeightFn weight = [&](const std::string& name, const std::vector<std::int64_t>& shape) {
        // An fp32 run with nothing recorded under the name falls through and makes random weights
        // of its own.
        if (form == Form::fp32 && dense.count(name)) return w.constant(name, "fp32", shape, dense[name]);
        return writeWeight(w, form, name, shape, seed++, dense[name]);
    };
    const auto outs = build(w, weight);
    for (const auto& o : outs) w.output(o);
    // The file is named after the form, so a compressed model and its fp32 reference can share a
    // directory.
    const auto model = MLModel::load(w.write(dir / (std::string(formName(form)) + ".mlmodelc")));
    std::map<std::string, MLFeatureValue> in;
    for (const auto& f : feeds) {
        MLMultiArray a(f.shape, f.dtype == "int32" ? MLMultiArrayDataType::Int32 : MLMultiArrayDataType::Float32);
        a.setFloats(f.values.data(), f.values.size());
        in.emplace(f.name, a);
    }
    const auto result = model.prediction(MLDictionaryFeatureProvider(in));
    Loaded l;
    l.residentBytes = model.residentWeightBytes();
    // Outputs are copied out by the names of the builder's values, in its order, so two runs can
    // be compared by index.
    for (const auto& o : outs) {
        const auto a = *result.multiArray(o.name);
        std::vector<float> v;
        for (std::int64_t k = 0; k < a.count(); ++k) v.push_back(static_cast<float>(a[k]));
        l.outputs.push_back(v);
    }
    return l;
}

// Keeps the array length tied to the shape. Cases pass different seeds for their inputs, so that
// data like an lstm's h and c are not equal by chance.
Feed floats(const std::string& name, std::vector<std::int64_t> shape, unsigned seed) {
    return {name, "fp32", shape, testsupport::randomValues(static_cast<std::size_t>(product(shape)), seed)};
}

// The builder is called again for each run, with a new writer and weight function, so it must not
// keep values from an earlier call.
struct OpCase {
    std::string name;
    Builder build;
    std::vector<Feed> feeds;
};

// Builds the table of models both StoredWeightOps tests go through. Shapes have to suit the forms
// in writeWeight: dim 1 of a weight a multiple of 4 for the blockwise form, and an even dim 0
// where the last dim is odd for the vector palette.
std::vector<OpCase> opCases() {
    std::vector<OpCase> cases;
    auto linear = [](std::int64_t M, std::int64_t K, std::int64_t N) {
        // Captures by copy, because the builder outlives the call that made it. Rows of the weight
        // are output columns here, so a scale per row is a scale per output; the bias stays fp32
        // in the compressed models too.
        return [=](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
            const auto x = w.input("x", "fp32", {M, K});
            const auto b = w.constant("b", "fp32", {N}, testsupport::randomValues(static_cast<std::size_t>(N), 3));
            return {w.op("linear", {{"x", x}, {"weight", weight("w", {N, K})}, {"bias", b}}, "fp32", {M, N}, "y")};
        };
    };
    cases.push_back({"linearOneRow", linear(1, 48, 40), {floats("x", {1, 48}, 1)}});
    cases.push_back({"linearRows", linear(5, 48, 40), {floats("x", {5, 48}, 2)}});
    // Large enough (300k weights) that the one-row product splits over the pool.
    cases.push_back({"linearOneRowSplit", linear(1, 512, 600), {floats("x", {1, 512}, 3)}});
    // Many rows against a weight of many outputs: 70 rows by 300 columns at depth 64.
    cases.push_back({"linearRowsPanels", linear(70, 64, 300), {floats("x", {70, 64}, 4)}});
    // Deeper than one 256-deep packed block, columns off the 32-wide strips.
    cases.push_back({"linearRowsDeepPanels", linear(50, 300, 45), {floats("x", {50, 300}, 22)}});
    // The weight is laid out the other way round from linear's: its rows run along the summed
    // dimension, so one output mixes values of 48 different row scales.
    cases.push_back({"matmul",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {3, 48});
                         return {w.op("matmul", {{"x", x}, {"y", weight("w", {48, 40})}}, "fp32", {3, 40}, "y")};
                     },
                     {floats("x", {3, 48}, 5)}});
    // The same layout at a depth of 270, which is 14 beyond a 256-deep block, and 72 columns,
    // which is two 32-wide strips and 8 more.
    cases.push_back({"matmulRowsDeepPanels",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {49, 270});
                         return {w.op("matmul", {{"x", x}, {"y", weight("w", {270, 72})}}, "fp32", {49, 72}, "y")};
                     },
                     {floats("x", {49, 270}, 23)}});
    // With transpose_y the stored {40, 48} acts as 48 by 40, so the memory order is that of a
    // linear weight though the op is a matmul.
    cases.push_back({"matmulTransposedOneRow",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {1, 48});
                         return {w.op("matmul", {{"x", x}, {"y", weight("w", {40, 48})}, {"transpose_y", w.boolean(true)}},
                                      "fp32", {1, 40}, "y")};
                     },
                     {floats("x", {1, 48}, 6)}});
    cases.push_back({"matmulTransposedLeftOperand",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {48, 3});
                         return {w.op("matmul", {{"x", x}, {"y", weight("w", {48, 40})}, {"transpose_x", w.boolean(true)}},
                                      "fp32", {3, 40}, "y")};
                     },
                     {floats("x", {48, 3}, 14)}});
    // Constant left operands: batched, transposed and matrix-vector.
    cases.push_back({"matmulConstantLeftBatched",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto y = w.input("y", "fp32", {2, 48, 5});
                         return {w.op("matmul", {{"x", weight("w", {40, 48})}, {"y", y}}, "fp32", {2, 40, 5}, "out")};
                     },
                     {floats("y", {2, 48, 5}, 15)}});
    // Both operands are transposed: the weight becomes 40 by 48 and y 48 by 6, hence the {40, 6}
    // result.
    cases.push_back({"matmulConstantLeftTransposed",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto y = w.input("y", "fp32", {6, 48});
                         return {w.op("matmul",
                                      {{"x", weight("w", {48, 40})}, {"y", y}, {"transpose_x", w.boolean(true)},
                                       {"transpose_y", w.boolean(true)}},
                                      "fp32", {40, 6}, "out")};
                     },
                     {floats("y", {6, 48}, 16)}});
    cases.push_back({"matmulConstantLeftVector",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto y = w.input("y", "fp32", {48, 1});
                         return {w.op("matmul", {{"x", weight("w", {40, 48})}, {"y", y}}, "fp32", {40, 1}, "out")};
                     },
                     {floats("y", {48, 1}, 17)}});
    // w is summed, h is common to both operands and the output, so this is one product for each of
    // the 4 values of h: 8 by 12 times 12 by 5.
    cases.push_back({"einsumConstantLeft",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto y = w.input("y", "fp32", {12, 4, 5});
                         return {w.op("einsum",
                                      {{"values", std::vector<MilValue>{weight("w", {8, 4, 12}), y}}, {"equation", w.string("chw,whr->chr")}},
                                      "fp32", {8, 4, 5}, "out")};
                     },
                     {floats("y", {12, 4, 5}, 18)}});
    // h is 3 in x and 1 in the weight, so the single slice of the weight serves the three of them.
    cases.push_back({"einsumConstantRightBroadcast",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {1, 4, 3, 12});
                         return {w.op("einsum",
                                      {{"values", std::vector<MilValue>{x, weight("w", {1, 12, 1, 10})}},
                                       {"equation", w.string("nchw,nwhu->nchu")}},
                                      "fp32", {1, 4, 3, 10}, "out")};
                     },
                     {floats("x", {1, 4, 3, 12}, 19)}});
    // The output length follows from (10 - 1) * 2 + 3 = 21.
    cases.push_back({"convTranspose",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {1, 8, 10});
                         return {w.op("conv_transpose",
                                      {{"x", x}, {"weight", weight("w", {8, 8, 3})}, {"strides", w.ints({2})},
                                       {"pad_type", w.string("valid")}},
                                      "fp32", {1, 8, 21}, "y")};
                     },
                     {floats("x", {1, 8, 10}, 20)}});
    // With two groups, dim 1 of the weight counts the output channels of one group: 4 * 2 gives
    // the 8 of the output.
    cases.push_back({"convTransposeGrouped",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {1, 8, 10});
                         return {w.op("conv_transpose",
                                      {{"x", x}, {"weight", weight("w", {8, 4, 3})}, {"strides", w.ints({2})},
                                       {"groups", w.scalarInt(2)}, {"pad_type", w.string("valid")}},
                                      "fp32", {1, 8, 21}, "y")};
                     },
                     {floats("x", {1, 8, 10}, 21)}});
    // The padding trims both ends: (40 - 1) * 4 + 8 - 2 - 2 = 160.
    cases.push_back({"convTransposeByPhases",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {1, 32, 40});
                         return {w.op("conv_transpose",
                                      {{"x", x}, {"weight", weight("w", {32, 16, 8})}, {"strides", w.ints({4})},
                                       {"pad_type", w.string("custom")}, {"pad", w.ints({2, 2})}},
                                      "fp32", {1, 16, 160}, "y")};
                     },
                     {floats("x", {1, 32, 40}, 22)}});
    // At dilation 3 a kernel of 3 spans 7 positions, so a padding of 3 on both sides keeps the
    // length: 50 + 6 - 6 = 50.
    cases.push_back({"convDilatedPacked",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {1, 32, 50});
                         return {w.op("conv",
                                      {{"x", x}, {"weight", weight("w", {32, 32, 3})}, {"dilations", w.ints({3})},
                                       {"pad_type", w.string("custom")}, {"pad", w.ints({3, 3})}},
                                      "fp32", {1, 32, 50}, "y")};
                     },
                     {floats("x", {1, 32, 50}, 23)}});
    // The rows are out of order and include the first and the last, 0 and 29, so reads at both
    // ends of the stored weight are covered.
    cases.push_back({"gather",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto i = w.input("i", "int32", {4});
                         return {w.op("gather", {{"x", weight("w", {30, 16})}, {"indices", i}, {"axis", w.scalarInt(0)}}, "fp32",
                                      {4, 16}, "y")};
                     },
                     {{"i", "int32", {4}, {3, 0, 29, 17}}}});
    // The weights have 48 rows because the four lstm gates of 12 units are stacked in one matrix.
    // Two weights are requested, and the sequence and both final states are returned for
    // comparison.
    cases.push_back({"lstm",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {3, 1, 16});
                         const auto h = w.input("h", "fp32", {1, 12});
                         const auto c = w.input("c", "fp32", {1, 12});
                         const auto b = w.constant("b", "fp32", {48}, testsupport::randomValues(48, 7));
                         return w.opN("lstm",
                                      {{"x", x}, {"initial_h", h}, {"initial_c", c}, {"weight_ih", weight("wi", {48, 16})},
                                       {"weight_hh", weight("wh", {48, 12})}, {"bias", b},
                                       {"output_sequence", w.boolean(true)}},
                                      {{"fp32", {3, 1, 12}}, {"fp32", {1, 12}}, {"fp32", {1, 12}}});
                     },
                     {floats("x", {3, 1, 16}, 8), floats("h", {1, 12}, 9), floats("c", {1, 12}, 10)}});
    // Three gates of 12 units give the 36 rows. There is no bias in this one.
    cases.push_back({"gru",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {3, 1, 16});
                         const auto h = w.input("h", "fp32", {1, 12});
                         return w.opN("gru",
                                      {{"x", x}, {"initial_h", h}, {"weight_ih", weight("wi", {36, 16})},
                                       {"weight_hh", weight("wh", {36, 12})}, {"output_sequence", w.boolean(true)}},
                                      {{"fp32", {3, 1, 12}}, {"fp32", {1, 12}}});
                     },
                     {floats("x", {3, 1, 16}, 11), floats("h", {1, 12}, 12)}});
    cases.push_back({"conv",
                     [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
                         const auto x = w.input("x", "fp32", {1, 8, 20});
                         return {w.op("conv", {{"x", x}, {"weight", weight("w", {12, 8, 3})}, {"pad_type", w.string("valid")}},
                                      "fp32", {1, 12, 18}, "y")};
                     },
                     {floats("x", {1, 8, 20}, 13)}});
    return cases;
}

class StoredWeightOps : public ::testing::TestWithParam<Form> {};

// Runs the compressed model on each chosen instruction set first, which fills `dense`, then the
// fp32 model built from those values, and compares output by output.
TEST_P(StoredWeightOps, MatchTheDequantisedFloatModelOnEveryIsa) {
    const Form form = GetParam();
    for (const auto& c : opCases()) {
        SCOPED_TRACE(c.name);
        testsupport::TempDirectory dir;
        std::map<std::string, std::vector<float>> dense;
        // The portable path goes first, so runs[0], used for the byte count at the end, exists and
        // means the same on any machine. An avx512 CPU also tests avx2, which it would otherwise
        // not reach.
        std::vector<Isa> isas{Isa::generic};
        if (platform::accel::cpuIsa() != Isa::generic) isas.push_back(platform::accel::cpuIsa());
        if (platform::accel::cpuIsa() == Isa::avx512) isas.push_back(Isa::avx2);
        std::vector<Loaded> runs;
        for (Isa isa : isas) {
            // Set before the model is loaded, so loading and prediction see the same instruction
            // set.
            platform::accel::overrideIsa(isa);
            runs.push_back(runModel(form, c.build, c.feeds, dense, dir / platform::accel::isaName(isa)));
        }
        // The override is dropped before the reference, which runs on the set the CPU gets by
        // default.
        platform::accel::overrideIsa(std::nullopt);
        const Loaded ref = runModel(Form::fp32, c.build, c.feeds, dense, dir.path());
        for (std::size_t r = 0; r < runs.size(); ++r) {
            SCOPED_TRACE(platform::accel::isaName(isas[r]));
            ASSERT_EQ(runs[r].outputs.size(), ref.outputs.size());
            for (std::size_t o = 0; o < ref.outputs.size(); ++o) {
                const auto& got = runs[r].outputs[o];
                const auto& want = ref.outputs[o];
                ASSERT_EQ(got.size(), want.size());
                // The tolerance is absolute for values up to 1 and relative beyond: an expected 4
                // allows 8e-5.
                for (std::size_t k = 0; k < want.size(); ++k)
                    ASSERT_NEAR(got[k], want[k], 2e-5 * std::max(1.0f, std::fabs(want[k]))) << "output " << o << " at " << k;
            }
        }
        // The compressed forms stay compressed: fewer resident bytes than fp32.
        EXPECT_LT(runs[0].residentBytes, ref.residentBytes);
    }
}

// Products over stored weights are cut by their shape, never by the pool's
// width: the same bits at every thread count, on every instruction set.
TEST_P(StoredWeightOps, GiveTheSameBitsAtEveryThreadCount) {
    const Form form = GetParam();
    for (const auto& c : opCases()) {
        SCOPED_TRACE(c.name);
        testsupport::forEachIsa([&](Isa isa) {
            SCOPED_TRACE(platform::accel::isaName(isa));
            std::vector<std::vector<std::vector<float>>> runs;
            testsupport::forEachThreadCount([&](std::size_t threads) {
                // Each run gets a new directory and a new map, so it writes, loads and predicts
                // from scratch. The weights still agree, because runModel restarts its seeds.
                testsupport::TempDirectory dir;
                std::map<std::string, std::vector<float>> dense;
                runs.push_back(runModel(form, c.build, c.feeds, dense, dir.path()).outputs);
                // The first run is compared with itself and later ones with it, so the first
                // thread count is the reference. A fatal failure here leaves the lambda, not the
                // whole test.
                ASSERT_EQ(runs.back().size(), runs.front().size()) << threads << " threads";
                for (std::size_t o = 0; o < runs.front().size(); ++o) {
                    ASSERT_EQ(runs.back()[o].size(), runs.front()[o].size());
                    // Bytes are compared rather than floats: == would accept 0.0 for -0.0, which
                    // is a difference in bits.
                    EXPECT_EQ(std::memcmp(runs.back()[o].data(), runs.front()[o].data(), runs.front()[o].size() * sizeof(float)), 0)
                        << "output " << o << " at " << threads << " threads";
                }
            });
        });
    }
}

// fp32 is left out because it is the reference, and it could not hold fewer bytes than itself.
INSTANTIATE_TEST_SUITE_P(Forms, StoredWeightOps,
                         ::testing::Values(Form::fp16, Form::int8PerChannel, Form::int8Blockwise, Form::palette4,
                                           Form::vectorPalette, Form::sparseFp16, Form::sparseInt8, Form::sparsePalette4,
                                           Form::sparseMaskBytes),
                         [](const auto& info) { return std::string(formName(info.param)); });

// Other consumers of a stored weight get its dense form: the value is the same.
TEST(StoredWeights, ElementwiseConsumersSeeTheDequantisedValues) {
    testsupport::TempDirectory dir;
    for (Form form : {Form::fp16, Form::int8PerChannel, Form::palette4}) {
        SCOPED_TRACE(formName(form));
        std::map<std::string, std::vector<float>> dense;
        const Builder build = [](ModelWriter& w, const WeightFn& weight) -> std::vector<MilValue> {
            const auto x = w.input("x", "fp32", {6, 8});
            // The weight is requested once and used by two ops: the add needs it as a plain array,
            // while the linear may read it as stored. Both results are returned, so a slip in
            // either use is seen.
            const auto wt = weight("w", {6, 8});
            const auto s = w.op("add", {{"x", x}, {"y", wt}}, "fp32", {6, 8}, "sum");
            return {s, w.op("linear", {{"x", s}, {"weight", wt}}, "fp32", {6, 6}, "y")};
        };
        const std::vector<Feed> feeds{floats("x", {6, 8}, 21)};
        // Has to precede the fp32 run, which takes its weight from the values recorded here.
        const Loaded got = runModel(form, build, feeds, dense, dir.path());
        const Loaded want = runModel(Form::fp32, build, feeds, dense, dir.path());
        ASSERT_EQ(got.outputs.size(), want.outputs.size());
        for (std::size_t o = 0; o < want.outputs.size(); ++o)
            for (std::size_t k = 0; k < want.outputs[o].size(); ++k)
                ASSERT_NEAR(got.outputs[o][k], want.outputs[o][k], 1e-5f) << o << " at " << k;
    }
}

// ---- resident size ---------------------------------------------------------------

TEST(StoredWeights, ResidentBytesStayNearTheWeightFile) {
    testsupport::TempDirectory dir;
    ModelWriter w("ios18");
    // Needed as an argument but not read in this test; each writeWeight call overwrites it.
    std::vector<float> dense;
    const auto x = w.input("x", "fp32", {1, 256});
    const auto tok = w.input("token", "int32", {1});
    // An embedding (palette), a linear layer (int8 per channel), an lstm (fp16) and a blockwise head.
    const auto emb = w.op("gather", {{"x", writeWeight(w, Form::palette4, "emb", {500, 256}, 1, dense)}, {"indices", tok},
                                     {"axis", w.scalarInt(0)}},
                          "fp32", {1, 256});
    // The linear gives 512 features and the embedding 256, joined to the 768 the lstm takes.
    const auto h = w.op("linear", {{"x", x}, {"weight", writeWeight(w, Form::int8PerChannel, "w1", {512, 256}, 2, dense)}},
                        "fp32", {1, 512});
    const auto seq = w.op("expand_dims", {{"x", w.op("concat", {{"values", std::vector<MilValue>{h, emb}}, {"axis", w.scalarInt(1)},
                                                               {"interleave", w.boolean(false)}},
                                                     "fp32", {1, 768})},
                                          {"axes", w.ints({0})}},
                          "fp32", {1, 1, 768});
    // One zero constant serves as both the hidden and the cell state.
    const auto zeros = w.constant("h0", "fp32", {1, 128}, std::vector<float>(128, 0.0f));
    const auto lstm = w.opN("lstm",
                            {{"x", seq}, {"initial_h", zeros}, {"initial_c", zeros},
                             {"weight_ih", writeWeight(w, Form::fp16, "wi", {512, 768}, 3, dense)},
                             {"weight_hh", writeWeight(w, Form::fp16, "wh", {512, 128}, 4, dense)}},
                            {{"fp32", {1, 1, 128}}, {"fp32", {1, 128}}, {"fp32", {1, 128}}});
    // lstm[1] is the final hidden state, already {1, 128}, so the head needs no reshape.
    w.output(w.op("linear", {{"x", lstm[1]}, {"weight", writeWeight(w, Form::int8Blockwise, "w2", {300, 128}, 5, dense)}},
                  "fp32", {1, 300}, "logits"));
    const auto path = w.write(dir / "M.mlmodelc");
    const auto model = MLModel::load(path);
    const auto fileBytes = std::filesystem::file_size(path / "weights" / "weight.bin");
    const std::size_t resident = model.residentWeightBytes();
    // The lower bound catches accounting that leaves weights out. The upper one catches expansion:
    // the weights take about 1.15 MB as stored and would take about 3.02 MB as fp32, some 2.6
    // times as much.
    EXPECT_GT(resident, fileBytes / 2);
    EXPECT_LE(static_cast<double>(resident), 1.25 * static_cast<double>(fileBytes)) << resident << " vs " << fileBytes;
    // And it predicts.
    MLMultiArray in({1, 256}, MLMultiArrayDataType::Float32);
    MLMultiArray t({1}, MLMultiArrayDataType::Int32);
    // The temporary vector lives to the end of the statement, long enough for setFloats to read
    // it. Token 7 is within the 500 rows of the embedding.
    t.setFloats(std::vector<float>{7}.data(), 1);
    const auto out = model.prediction(MLDictionaryFeatureProvider({{"x", in}, {"token", t}}));
    EXPECT_EQ(out.multiArray("logits")->count(), 300);
}

// A float linear's weight is packed for the product kernel on its second
// long product only, and counted once made: a model that runs one-row
// products, or one long product, never holds the copy.
TEST(StoredWeights, FloatLinearPanelsAreCountedOnceMadeAndOnlyForLongProducts) {
    if (!platform::accel::packedGemmActive()) GTEST_SKIP() << "the packed kernel does not run on this machine";
    testsupport::TempDirectory dir;
    constexpr std::int64_t N = 128, K = 64;
    // 128 * 64 * 4 = 32768 bytes, the size of the fp32 weight alone.
    const std::size_t weightBytes = N * K * 4;
    // One row stands for the short product and 48 rows for the long one. The two models are
    // separate files, so neither begins with panels the other made.
    for (const std::int64_t rows : {1, 48}) {
        ModelWriter w("ios18");
        const auto x = w.input("x", "fp32", {rows, K});
        w.output(w.op("linear", {{"x", x}, {"weight", w.constant("w", "fp32", {N, K}, testsupport::randomValues(N * K, 3))}},
                      "fp32", {rows, N}, "y"));
        const auto model = MLModel::load(w.write(dir / ("rows" + std::to_string(rows) + ".mlmodelc")));
        // Checked three times: after loading, after one prediction and after two more. The third
        // prediction shows that the copy is not added again once it exists.
        EXPECT_EQ(model.residentWeightBytes(), weightBytes) << rows;
        MLMultiArray in({rows, K}, MLMultiArrayDataType::Float32);
        const auto values = testsupport::randomValues(static_cast<std::size_t>(rows * K), 4);
        in.setFloats(values.data(), values.size());
        model.prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(in)}}));
        EXPECT_EQ(model.residentWeightBytes(), weightBytes) << rows;
        for (int i = 0; i < 2; ++i) model.prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(in)}}));
        // packedColumnsSize counts floats, hence the factor of 4.
        const std::size_t panels = platform::accel::packedColumnsSize(N, K) * 4;
        EXPECT_EQ(model.residentWeightBytes(), rows == 1 ? weightBytes : weightBytes + panels) << rows;
    }
}

// The ops that gained a stored path, and the vector and sparse forms, stay
// near the weight file too.
TEST(StoredWeights, ConstantOperandsVectorPalettesAndSparseWeightsStayNearTheWeightFile) {
    testsupport::TempDirectory dir;
    ModelWriter w("ios18");
    std::vector<float> dense;
    const auto y = w.input("y", "fp32", {128, 4});
    const auto e = w.input("e", "fp32", {64, 4, 3});
    const auto t = w.input("t", "fp32", {1, 64, 5});
    const auto x = w.input("x", "fp32", {1, 128});
    // Each weight goes to its own output, so none of the eight constants is left without a
    // consumer.
    w.output(w.op("matmul", {{"x", writeWeight(w, Form::int8PerChannel, "left", {256, 128}, 1, dense)}, {"y", y}}, "fp32",
                  {256, 4}, "o1"));
    w.output(w.op("einsum",
                  {{"values", std::vector<MilValue>{writeWeight(w, Form::palette4, "ein", {64, 4, 64}, 2, dense), e}},
                   {"equation", w.string("chw,whr->chr")}},
                  "fp32", {64, 4, 3}, "o2"));
    // The output length is (5 - 1) * 2 + 4 = 12, which the last check multiplies by the 32
    // channels.
    w.output(w.op("conv_transpose",
                  {{"x", t}, {"weight", writeWeight(w, Form::fp16, "up", {64, 32, 4}, 3, dense)}, {"strides", w.ints({2})},
                   {"pad_type", w.string("valid")}},
                  "fp32", {1, 32, 12}, "o3"));
    const Form linears[] = {Form::vectorPalette, Form::sparseFp16, Form::sparseInt8, Form::sparsePalette4};
    // Four linears share the input x. Their weights are lin0 to lin3 with seeds 4 to 7, and their
    // outputs o4 to o7, following on from the three above.
    for (std::size_t i = 0; i < 4; ++i)
        w.output(w.op("linear", {{"x", x}, {"weight", writeWeight(w, linears[i], "lin" + std::to_string(i), {256, 128}, 4 + unsigned(i), dense)}},
                      "fp32", {1, 256}, "o" + std::to_string(4 + i)));
    const auto path = w.write(dir / "M.mlmodelc");
    const auto model = MLModel::load(path);
    const auto fileBytes = std::filesystem::file_size(path / "weights" / "weight.bin");
    const std::size_t resident = model.residentWeightBytes();
    // The same two bounds as in the test before. For the sparse weights the file already includes
    // the mask, an eighth of a byte per position, so keeping it in memory is within the allowance.
    EXPECT_GT(resident, fileBytes / 2);
    EXPECT_LE(static_cast<double>(resident), 1.25 * static_cast<double>(fileBytes)) << resident << " vs " << fileBytes;
    const auto out = model.prediction(MLDictionaryFeatureProvider({{"y", MLMultiArray({128, 4}, MLMultiArrayDataType::Float32)},
                                                                   {"e", MLMultiArray({64, 4, 3}, MLMultiArrayDataType::Float32)},
                                                                   {"t", MLMultiArray({1, 64, 5}, MLMultiArrayDataType::Float32)},
                                                                   {"x", MLMultiArray({1, 128}, MLMultiArrayDataType::Float32)}}));
    EXPECT_EQ(out.multiArray("o3")->count(), 32 * 12);
}

// ---- instruction-set dispatch -------------------------------------------------------

TEST(WeightKernels, SettingsPickAnInstructionSetNeverAboveTheCpu) {
    // `best` is what the CPU offers and `want` the set to be used. A setting can lower the choice
    // but not raise it: avx2 on an avx512 CPU gives avx2, while avx512 on an avx2 CPU stays at
    // avx2. Unset keeps the best.
    struct Case {
        const char* setting;
        Isa best, want;
    } cases[] = {
        {nullptr, Isa::avx512, Isa::avx512}, {"", Isa::avx2, Isa::avx2},          {"generic", Isa::avx512, Isa::generic},
        {"avx2", Isa::avx512, Isa::avx2},    {"avx512", Isa::avx2, Isa::avx2},    {"avx2", Isa::generic, Isa::generic},
        {"fastest", Isa::avx2, Isa::avx2},   {"sse2", Isa::avx512, Isa::generic},
        // ARM's set is of another family: a setting of one family on a CPU
        // of the other gives the portable path.
        {"neon", Isa::neon, Isa::neon},      {nullptr, Isa::neon, Isa::neon},     {"generic", Isa::neon, Isa::generic},
        {"neon", Isa::generic, Isa::generic}, {"neon", Isa::avx512, Isa::generic}, {"avx2", Isa::neon, Isa::generic},
        {"avx512", Isa::neon, Isa::generic},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::accel::isaForSetting(c.setting, c.best), c.want) << (c.setting ? c.setting : "(unset)");
}

TEST(WeightKernels, AnArmCpuWithAdvancedSimdRunsTheNeonPath) {
    namespace a = platform::accel;
#if defined(__aarch64__)
    // On 64-bit ARM the expected set depends on the detected feature, so the test also holds where
    // it is reported absent.
    EXPECT_EQ(a::cpuIsa(), a::armFeatures().asimd ? Isa::neon : Isa::generic);
#else
    EXPECT_NE(a::cpuIsa(), Isa::neon);
#endif
    EXPECT_STREQ(a::isaName(Isa::neon), "neon");
    // Forcing the other family's set is capped to the portable path.
    a::overrideIsa(a::cpuIsa() == Isa::neon ? Isa::avx2 : Isa::neon);
    EXPECT_EQ(a::activeIsa(), Isa::generic);
    // The override is process-wide state, so it is cleared for the tests that follow.
    a::overrideIsa(std::nullopt);
}

TEST(WeightKernels, EveryPathAgreesWithThePortableOne) {
    namespace a = platform::accel;
    // The lengths fall below, on and beside multiples of 8, so loops over whole vectors and their
    // leftover elements are both exercised: 33 is four eights and one more.
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{33}, std::size_t{100}, std::size_t{1000}}) {
        const auto x = testsupport::randomValues(n, 1);
        const auto f = testsupport::randomValues(n, 2);
        std::vector<std::uint16_t> h(n);
        std::vector<std::int8_t> q(n);
        std::vector<std::uint8_t> u(n);
        for (std::size_t i = 0; i < n; ++i) {
            h[i] = a::floatToHalf(f[i]);
            // Steps through the codes -127 to 127 in a scattered order: i = 7 gives 259 % 255 -
            // 127 = -123. As 37 and 255 share no factor, 255 elements cover each code once; the
            // line below does likewise for 0 to 255.
            q[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
            u[i] = static_cast<std::uint8_t>(i * 53 % 256);
        }
        // The references are summed in double, so their own rounding is small beside the
        // tolerances. refHalf uses the rounded halves rather than f, as that is what the kernel
        // reads.
        double refHalf = 0, refInt8 = 0, refUint8 = 0, refFloat = 0;
        for (std::size_t i = 0; i < n; ++i) {
            refHalf += double(a::halfToFloat(h[i])) * x[i];
            refInt8 += double(q[i]) * x[i];
            refUint8 += double(u[i]) * x[i];
            refFloat += double(f[i]) * x[i];
        }
        for (Isa isa : {Isa::generic, Isa::neon, Isa::avx2, Isa::avx512}) {
            // Asking for a set by name gives it back when the CPU can run it and something else
            // when it can't, so a mismatch means skip.
            if (a::isaForSetting(a::isaName(isa), a::cpuIsa()) != isa) continue;  // not on this CPU
            SCOPED_TRACE(std::string(a::isaName(isa)) + " n=" + std::to_string(n));
            a::overrideIsa(isa);
            EXPECT_EQ(a::activeIsa(), isa);
            // Rounding errors are allowed to grow with the square root of the length, and for the
            // integer kernels also with the largest code. At n = 100 the bound is 1e-3 here and
            // 1.27 for int8.
            EXPECT_NEAR(a::dotHalf(h.data(), x.data(), n), refHalf, 1e-4 * std::sqrt(double(n)));
            EXPECT_NEAR(a::dotInt8(q.data(), x.data(), n), refInt8, 1e-3 * std::sqrt(double(n)) * 127);
            EXPECT_NEAR(a::dotUint8(u.data(), x.data(), n), refUint8, 1e-3 * std::sqrt(double(n)) * 255);
            EXPECT_NEAR(a::dotFloat(f.data(), x.data(), n), refFloat, 1e-4 * std::sqrt(double(n)));
            std::vector<float> e(n);
            a::expandHalf(h.data(), n, e.data());
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(e[i], a::halfToFloat(h[i]));
            // Equality can be exact because the factors are powers of two and the differences
            // small integers, so no rounding occurs: code -127 gives 0.5 * -130 = -65.
            a::expandInt8(q.data(), n, 0.5f, 3.0f, e.data());
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(e[i], 0.5f * (float(q[i]) - 3.0f));
            a::expandUint8(u.data(), n, 0.25f, 128.0f, e.data());
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(e[i], 0.25f * (float(u[i]) - 128.0f));
        }
        a::overrideIsa(std::nullopt);
    }
}

// Sparse rows are spread in place from the end of their run, on every path.
TEST(WeightKernels, SpreadPlacesValuesOnTheSetBitsInPlace) {
    namespace a = platform::accel;
    std::mt19937_64 g(5);
    for (std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{40}, std::size_t{64}}) {
        // The patterns are no bits, all bits, a random mix, a sparser one from the AND and a
        // denser one from the OR. The fixed seed makes them the same on each run.
        for (std::uint64_t bits : {std::uint64_t{0}, ~std::uint64_t{0}, g(), g() & g(), g() | g()}) {
            // Bits at or above n are cleared for the expected result, yet the kernels below get
            // the unmasked `bits` and must ignore them. n = 64 is handled apart, since shifting a
            // 64-bit value by 64 is undefined.
            const std::uint64_t used = n < 64 ? bits & ((std::uint64_t{1} << n) - 1) : bits;
            const auto count = static_cast<std::size_t>(__builtin_popcountll(used));
            std::vector<float> values(count), want(n, 0.0f);
            for (std::size_t i = 0, j = 0; i < n; ++i) {
                if (!((used >> i) & 1u)) continue;
                // The values 0.5, 1.5, 2.5 and so on are distinct and nonzero, so a swapped, lost
                // or repeated one is visible; they are also exact in half precision.
                values[j] = static_cast<float>(j) + 0.5f;
                want[i] = values[j++];
            }
            for (Isa isa : {Isa::generic, Isa::neon, Isa::avx2, Isa::avx512}) {
                if (a::isaForSetting(a::isaName(isa), a::cpuIsa()) != isa) continue;  // not on this CPU
                SCOPED_TRACE(std::string(a::isaName(isa)) + " n=" + std::to_string(n));
                a::overrideIsa(isa);
                // Filled with -1 so that a position the kernel fails to clear stands out from the
                // expected 0.
                std::vector<float> run(n, -1.0f);
                // Packing the values at the end lets a forward pass write without overtaking what
                // it has yet to read. With n = 4 and bits 1 and 3 set, -1, -1, 0.5, 1.5 becomes 0,
                // 0.5, 0, 1.5: 0.5 moves from index 2 to 1 and 1.5 stays put.
                std::copy(values.begin(), values.end(), run.end() - static_cast<std::ptrdiff_t>(count));
                EXPECT_EQ(a::spreadFloat(run.data() + (n - count), count, bits, n, run.data()), count);
                EXPECT_EQ(run, want);
                // From stored fp16 and int8 values, with room to read ahead or not.
                std::vector<std::uint16_t> halfs(count + 8);
                // Eight spare elements back the larger length passed below, so reading ahead stays
                // inside the buffer.
                std::vector<std::int8_t> bytes(count + 8);
                for (std::size_t j = 0; j < count; ++j) {
                    halfs[j] = a::floatToHalf(values[j]);
                    bytes[j] = static_cast<std::int8_t>(j % 100);
                }
                std::vector<float> wantInt8(n, 0.0f);
                for (std::size_t i = 0, j = 0; i < n; ++i)
                    if ((used >> i) & 1u) wantInt8[i] = 0.5f * (static_cast<float>(bytes[j++]) - 2.0f);
                // The second argument is how many stored values may be read, not how many are
                // used: the result must be `count` with or without the spare ones.
                for (std::size_t extra : {std::size_t{0}, std::size_t{8}}) {
                    std::vector<float> out(n, -1.0f);
                    EXPECT_EQ(a::spreadHalf(halfs.data(), count + extra, bits, n, out.data()), count);
                    EXPECT_EQ(out, want);
                    // Writes over the fp16 result in the same buffer, so the kernel has to set the
                    // empty positions to 0 itself.
                    EXPECT_EQ(a::spreadInt8(bytes.data(), count + extra, bits, n, 0.5f, 2.0f, out.data()), count);
                    EXPECT_EQ(out, wantInt8);
                }
            }
            a::overrideIsa(std::nullopt);
        }
    }
}

// Exit status of a fresh process: 0 when the portable path is in use and works.
[[noreturn]] void checkPortablePathAndExit() {
    // The product is 1 * 1 + 2 * 0.5 - 0.5 * 2 = 1. Each term is exact in half and in float, so
    // the sum can be compared with ==.
    const std::uint16_t h[3] = {platform::accel::floatToHalf(1.0f), platform::accel::floatToHalf(2.0f),
                                platform::accel::floatToHalf(-0.5f)};
    const float x[3] = {1.0f, 0.5f, 2.0f};
    const bool ok = platform::accel::activeIsa() == Isa::generic && platform::accel::dotHalf(h, x, 3) == 1.0f;
    // Exits instead of returning because the caller judges the child process by its status.
    std::exit(ok ? 0 : 1);
}

// ZURUDUVE_ML_ISA is read once, at first use: checked in a fresh process.
TEST(WeightKernels, EnvironmentSettingForcesThePortablePath) {
    // In this style googletest starts the test binary afresh for the child instead of just
    // forking, so a setting already read by the parent is not carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Must be in place before the child starts, as the child takes its environment from this
    // process.
    testsupport::ScopedEnvironment env("ZURUDUVE_ML_ISA", "generic");
    EXPECT_EXIT(checkPortablePathAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
