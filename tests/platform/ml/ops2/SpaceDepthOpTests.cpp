// Table tests of the space/depth/batch rearrangements, values derived by
// hand from each op's index formula.
#include <numeric>

#include "tests/platform/ml/OpTestSupport.hpp"

using ml::MLModelError;
using optest::expectError;
using optest::expectValues;
using optest::OneOp;

namespace {

// Runs the rearrangement ops on tensors whose values are mostly counting numbers, so the expected
// output spells out which input element went where. Tables cover the ops and their inverses, then
// come arguments and shapes that must be refused, at load where constants or ranks are enough and
// at prediction where the input's sizes decide. The last test uses empty tensors with huge
// dimensions, where the output shape itself is the problem.
std::vector<float> ramp(int n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

// The factor's argument name and integer type are data because they differ between the ops, while
// the value is 2 throughout. outShape is both declared in the model and expected of the result.
struct DepthCase {
    const char* op;
    const char* opset;
    const char* factorArg;
    const char* factorType;
    std::vector<std::int64_t> inShape, outShape;
    std::vector<float> input, want;
};

}  // namespace

TEST(SpaceDepthOps, TablesInFp32AndFp16) {
    // x [2, 8, 1, 1] = 0..15 with factor 2: DCR (depth_to_space) takes channel
    // (i·2 + j)·2 + c, CRD (pixel_shuffle) channel c·4 + i·2 + j.
    // x [1, 1, 2, 4] = 0..7 with factor 2: out[0, i·2 + j, 0, w] = x[0, 0, i, w·2 + j].
    const std::vector<float> dcr = {0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15};
    // Blocks are listed by (i, j), each with w = 0 and 1: (0,0) takes 0, 2; (0,1) takes 1, 3;
    // (1,0) takes 4, 6; (1,1) takes 5, 7.
    const std::vector<float> toDepth = {0, 2, 1, 3, 4, 6, 5, 7};
    const DepthCase cases[] = {
        {"depth_to_space", "ios15", "block_size", "int32", {2, 8, 1, 1}, {2, 2, 2, 2}, ramp(16), dcr},
        {"pixel_shuffle", "ios15", "upscale_factor", "int32", {2, 8, 1, 1}, {2, 2, 2, 2}, ramp(16), ramp(16)},
        {"space_to_depth", "ios15", "block_size", "int32", {1, 1, 2, 4}, {1, 4, 1, 2}, ramp(8), toDepth},
        {"pixel_unshuffle", "ios16", "downscale_factor", "uint32", {1, 1, 2, 4}, {1, 4, 1, 2}, ramp(8), toDepth},
        // Inverses: back to the plain order.
        {"space_to_depth", "ios17", "block_size", "int32", {2, 2, 2, 2}, {2, 8, 1, 1}, dcr, ramp(16)},
        {"depth_to_space", "ios18", "block_size", "int32", {1, 4, 1, 2}, {1, 1, 2, 4}, toDepth, ramp(8)},
        {"pixel_shuffle", "ios17", "upscale_factor", "int32", {1, 4, 1, 2}, {1, 1, 2, 4}, toDepth, ramp(8)},
        {"pixel_unshuffle", "ios17", "downscale_factor", "uint32", {2, 2, 2, 2}, {2, 8, 1, 1}, ramp(16), ramp(16)},
    };
    for (const auto& c : cases) {
        // Whole numbers up to 15 are exact in fp16 too, so both types share one table.
        for (const char* dtype : {"fp32", "fp16"}) {
            SCOPED_TRACE(std::string(c.op) + " " + c.opset + " " + dtype);
            OneOp t(c.opset);
            t.in("x", dtype, c.inShape, c.input).cint(c.factorArg, c.factorType, {}, {2});
            expectValues(t.run1(c.op, {dtype, c.outShape}), c.outShape, c.want);
        }
    }
}

// Batch cases pair each op with its inverse, plus padding and cropping. One row of padding on top
// of [1, 2] makes the rows [0, 0] and [1, 2], which split into the four batches 0, 0, 1, 2.
TEST(SpaceDepthOps, SpaceToBatchAndBack) {
    struct BatchCase {
        const char* op;
        std::vector<std::int32_t> edges;  // paddings or crops, [[top, bottom], [left, right]]
        std::vector<std::int64_t> inShape, outShape;
        std::vector<float> input, want;
    };
    // Out batch (i·bw + j)·N + n takes padded[n, c, h·bh + i, w·bw + j].
    const BatchCase cases[] = {
        {"space_to_batch", {0, 0, 0, 0}, {2, 1, 2, 2}, {8, 1, 1, 1}, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 5, 2, 6, 3, 7, 4, 8}},
        {"space_to_batch", {1, 0, 0, 0}, {1, 1, 1, 2}, {4, 1, 1, 1}, {1, 2}, {0, 0, 1, 2}},
        {"batch_to_space", {0, 0, 0, 0}, {8, 1, 1, 1}, {2, 1, 2, 2}, {1, 5, 2, 6, 3, 7, 4, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"batch_to_space", {1, 0, 0, 0}, {4, 1, 1, 1}, {1, 1, 1, 2}, {0, 0, 1, 2}, {1, 2}},
        {"batch_to_space", {0, 0, 1, 0}, {4, 1, 1, 2}, {1, 1, 2, 3}, ramp(8), {2, 1, 3, 6, 5, 7}},
    };
    // In the last case the four batches interleave to the rows 0 2 1 3 and 4 6 5 7; cropping one
    // column on the left leaves 2 1 3 and 6 5 7.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        OneOp t("ios15");
        // Both ops take the same [2, 2] edge table under different names.
        const char* edgeArg = std::string(c.op) == "space_to_batch" ? "paddings" : "crops";
        t.in("x", "fp32", c.inShape, c.input).ci("block_shape", {2, 2}).cint(edgeArg, "int32", {2, 2}, c.edges);
        expectValues(t.run1(c.op, {"fp32", c.outShape}), c.outShape, c.want);
    }
}

TEST(SpaceDepthOps, MalformedArgumentsFailAtLoadOrNameTheOp) {
    // Sizes that do not divide fail when the shape arrives, naming the op.
    struct RunCase {
        const char* op;
        const char* arg;
        std::vector<std::int64_t> shape;
        const char* fragment;
    };
    // With factor 2, the channel count must be a multiple of 4, which 6 and 2 are not, and the
    // height a multiple of 2, which 3 is not.
    const RunCase runs[] = {
        {"depth_to_space", "block_size", {1, 6, 1, 1}, "not divisible"},
        {"pixel_shuffle", "upscale_factor", {1, 2, 2, 2}, "not divisible"},
        {"space_to_depth", "block_size", {1, 1, 3, 4}, "not divisible"},
    };
    for (const auto& c : runs) {
        OneOp t;
        std::int64_t n = 1;
        for (auto d : c.shape) n *= d;
        // Output dims are declared as -1, unknown, so that no fixed output shape has to be made up
        // for an input that has no valid one.
        std::vector<std::int64_t> flexible(c.shape.size(), -1);
        t.in("x", "fp32", c.shape, std::vector<float>(static_cast<std::size_t>(n), 1.0f)).ci(c.arg, {2}, true);
        expectError([&] { t.run1(c.op, {"fp32", flexible}); }, MLModelError::Kind::predictionFailed, {c.op, c.fragment});
    }
    // Batch 3 can't be shared out over 2 * 1 blocks.
    OneOp batch;
    batch.in("x", "fp32", {3, 1, 1, 1}, {1, 2, 3}).ci("block_shape", {2, 1}).cint("crops", "int32", {2, 2}, {0, 0, 0, 0});
    expectError([&] { batch.run1("batch_to_space", {"fp32", {-1, -1, -1, -1}}); }, MLModelError::Kind::predictionFailed,
                {"batch_to_space", "not divisible"});
    // Here the batch does divide: 4 / (2 * 2) = 1, with height 1 * 2 = 2. Cropping 2 + 1 = 3 rows
    // from those 2 is what must fail.
    OneOp crops;
    crops.in("x", "fp32", {4, 1, 1, 1}, {1, 2, 3, 4}).ci("block_shape", {2, 2}).cint("crops", "int32", {2, 2}, {2, 1, 0, 0});
    expectError([&] { crops.run1("batch_to_space", {"fp32", {-1, -1, -1, -1}}); }, MLModelError::Kind::predictionFailed,
                {"batch_to_space", "crops exceed"});

    // Constant arguments and ranks are checked at load.
    OneOp zero;
    // From here on the models are only loaded, never run, so x is given no values.
    zero.in("x", "fp32", {1, 4, 1, 1}, {}).ci("block_size", {0}, true);
    expectError([&] { zero.load("depth_to_space", {{"fp32", {1, 1, 2, 2}}}); }, MLModelError::Kind::malformedModel,
                {"depth_to_space", "block_size"});
    OneOp rank3;
    rank3.in("x", "fp32", {4, 1, 1}, {}).ci("upscale_factor", {2}, true);
    expectError([&] { rank3.load("pixel_shuffle", {{"fp32", {1, 2, 2}}}); }, MLModelError::Kind::malformedModel,
                {"pixel_shuffle", "rank 4"});
    // block_shape has one entry where two spatial axes need one each.
    OneOp block;
    block.in("x", "fp32", {1, 1, 2, 2}, {}).ci("block_shape", {2}).cint("paddings", "int32", {2, 2}, {0, 0, 0, 0});
    expectError([&] { block.load("space_to_batch", {{"fp32", {4, 1, 1, 1}}}); }, MLModelError::Kind::malformedModel,
                {"space_to_batch", "block_shape"});
    // The -1 is the bottom padding; the other three edges are 0.
    OneOp negative;
    negative.in("x", "fp32", {1, 1, 2, 2}, {}).ci("block_shape", {2, 2}).cint("paddings", "int32", {2, 2}, {0, -1, 0, 0});
    expectError([&] { negative.load("space_to_batch", {{"fp32", {4, 1, 1, 1}}}); }, MLModelError::Kind::malformedModel,
                {"space_to_batch", "paddings"});
    // pixel_unshuffle arrived with ios16.
    OneOp early("ios15");
    // The argument itself is well formed, so the error kind has to be unsupportedOperation rather
    // than malformedModel.
    early.in("x", "fp32", {1, 1, 2, 2}, {}).cint("downscale_factor", "uint32", {}, {2});
    expectError([&] { early.load("pixel_unshuffle", {{"fp32", {1, 4, 1, 1}}}); }, MLModelError::Kind::unsupportedOperation,
                {"pixel_unshuffle", "ios15"});
}

TEST(SpaceDepthOps, HugeDimsOfAnEmptyTensorNeverWrap) {
    // fill makes an empty x whose other dims are 2^62 (a hostile float shape);
    // times the factor 4 that is 2^64, which once wrapped to a harmless 0.
    struct Case {
        const char* op;
        std::vector<float> shape;
    };
    // Floats near 2^62 are at least 2^38 apart, so this rounded decimal becomes exactly 2^62.
    const float big = 4.611686e18f;  // 2^62
    // Where each overflows: depth_to_space has height 2^62 * 4 = 2^64; space_to_depth has channels
    // 2^62 * 16 = 2^66; space_to_batch has batch 2^62 * (2 * 2); batch_to_space has height 2^62 *
    // 4. The zero dims keep the element count at 0, so no large buffer is needed to get this far.
    const Case cases[] = {
        {"depth_to_space", {1, 16, big, 0}},
        {"space_to_depth", {1, big, 0, 0}},
        {"space_to_batch", {big, 1, 0, 0}},
        {"batch_to_space", {4, 1, big, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // Built with ModelWriter directly because x must come from a fill whose shape is itself a
        // model input.
        testsupport::ModelWriter w;
        const auto s = w.input("s", "fp32", {4});
        const auto x = w.op("fill", {{"shape", s}}, "fp32", {-1, -1, -1, -1});
        const std::string op = c.op;
        std::vector<testsupport::ModelWriter::Arg> args = {{"x", x}};
        if (op == "depth_to_space" || op == "space_to_depth") {
            args.emplace_back("block_size", w.scalarInt(4));
        } else {
            // The block for batch_to_space is {4, 1}, so that batch 4 divides to 1 and the height
            // alone takes the factor 4.
            args.emplace_back("block_shape", w.ints(op == "space_to_batch" ? std::vector<std::int32_t>{2, 2} : std::vector<std::int32_t>{4, 1}));
            args.emplace_back(op == "space_to_batch" ? "paddings" : "crops", w.constantInts("e", "int32", {2, 2}, {0, 0, 0, 0}));
        }
        w.output(w.op(op, args, "fp32", {-1, -1, -1, -1}, "y"));
        testsupport::TempDirectory dir;
        // Loading stays outside expectError: the dims are still unknown here, and the refusal must
        // come from the prediction that supplies them.
        const auto model = ml::MLModel::load(w.write(dir / "m.mlmodelc"));
        expectError(
            [&] {
                (void)model.prediction(ml::MLDictionaryFeatureProvider({{"s", optest::array({4}, c.shape)}}));
            },
            MLModelError::Kind::predictionFailed, {c.op, "is too large"});
    }
}
