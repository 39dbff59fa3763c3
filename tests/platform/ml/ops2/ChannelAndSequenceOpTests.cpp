// Table tests of prelu, softplus_parametric, reverse_sequence and
// reshape_like, values derived by hand.
#include <numeric>

#include "tests/platform/ml/OpTestSupport.hpp"

using ml::MLModelError;
using optest::expectError;
using optest::expectValues;
using optest::OneOp;

// Each expected value here is exact in fp16 as well as fp32, so both types share one list.
TEST(ChannelOps, PreluScalesNegativesPerChannel) {
    for (const char* opset : {"ios15", "ios17"}) {
        for (const char* dtype : {"fp32", "fp16"}) {
            SCOPED_TRACE(std::string(opset) + " " + dtype);
            OneOp four(opset);
            // Channel 0 holds -1, 0, 2 and channel 1 holds -4, 5, -6. With alpha 0.25 and 0.5 the
            // negatives become -0.25, -2 and -3, while zero and the positives pass through
            // unchanged.
            four.in("x", dtype, {1, 2, 1, 3}, {-1, 0, 2, -4, 5, -6}).cf("alpha", dtype, {2}, {0.25f, 0.5f});
            expectValues(four.run1("prelu", {dtype, {1, 2, 1, 3}}), {1, 2, 1, 3}, {-0.25f, 0, 2, -2, 5, -3});
            // Ranks 3 and 5 take one value for every channel.
            OneOp three(opset);
            three.in("x", dtype, {1, 2, 2}, {-1, 1, -2, 2}).cf("alpha", dtype, {2}, {0.25f, 0.25f});
            expectValues(three.run1("prelu", {dtype, {1, 2, 2}}), {1, 2, 2}, {-0.25f, 1, -0.5f, 2});
            OneOp five(opset);
            // The first dim is the batch, so the channel axis has size 1 and one alpha value
            // serves both batches: -4 * 0.5 = -2.
            five.in("x", dtype, {2, 1, 1, 1, 1}, {-4, 4}).cf("alpha", dtype, {1}, {0.5f});
            expectValues(five.run1("prelu", {dtype, {2, 1, 1, 1, 1}}), {2, 1, 1, 1, 1}, {-2, 4});
        }
    }
    // From ios17 alpha may have another float type than x.
    OneOp mixed("ios17");
    // The expected output stays fp32, the type of x, although alpha is fp16. The same pairing
    // under ios15 is a load error in the test of malformed parameters below.
    mixed.in("x", "fp32", {1, 1, 1, 2}, {-2, 2}).cf("alpha", "fp16", {1}, {0.5f});
    expectValues(mixed.run1("prelu", {"fp32", {1, 1, 1, 2}}), {1, 1, 1, 2}, {-1, 2});
}

// The op computes alpha * ln(1 + e^(beta * x)) with one alpha and one beta per channel. In channel
// 1, x = 2 gives beta * x = 1, hence 2 * 1.3133 = 2.6265.
TEST(ChannelOps, SoftplusParametricIsStableForLargeInputs) {
    // ch 0: alpha 1, beta 1; ch 1: alpha 2, beta 0.5.
    // ln 2, ln(1 + e), 100; 2 ln(1 + e^-0.5), 2 ln(1 + e), 2 ln(1 + e^-50) ~ 0.
    const std::vector<float> want = {0.69314718f, 1.31326169f, 100, 0.94815397f, 2.62652338f, 0};
    for (const char* opset : {"ios15", "ios17"}) {
        for (const char* dtype : {"fp32", "fp16"}) {
            SCOPED_TRACE(std::string(opset) + " " + dtype);
            OneOp t(opset);
            // x = 100 in channel 0 is the stability case. e^100 is about 2.7e43, beyond the fp32
            // maximum of about 3.4e38, so taking the exponential directly would give infinity
            // instead of 100.
            t.in("x", dtype, {1, 2, 3}, {0, 1, 100, -1, 2, -100})
                .cf("alpha", dtype, {2}, {1, 2})
                .cf("beta", dtype, {2}, {1, 0.5f});
            // Neighbouring fp16 values near 100 lie 0.0625 apart, so the fp16 runs need a far
            // wider tolerance than the fp32 ones.
            expectValues(t.run1("softplus_parametric", {dtype, {1, 2, 3}}), {1, 2, 3}, want, std::string(dtype) == "fp16" ? 0.1 : 1e-5);
        }
    }
}

// What the model alone reveals must fail in load as malformedModel. The mismatch between alpha and
// the channel count is expected only from a prediction, as predictionFailed. Each case breaks one
// rule and keeps the others, so the message can be tied to that rule.
TEST(ChannelOps, MalformedParametersFailAtLoadOrNameTheOp) {
    using Kind = MLModelError::Kind;
    OneOp unequal;
    // Two alphas do match the two channels; what is wrong is that they differ while x has rank 3.
    // The passing rank 3 case above uses 0.25 twice.
    unequal.in("x", "fp32", {1, 2, 2}, {}).cf("alpha", "fp32", {2}, {0.1f, 0.2f});
    expectError([&] { unequal.load("prelu", {{"fp32", {1, 2, 2}}}); }, Kind::malformedModel,
                {"prelu", "the same value for every channel at rank 3"});
    OneOp rank2;
    // alpha has as many values as the second dim of x, which leaves the rank as the only thing to
    // object to.
    rank2.in("x", "fp32", {2, 2}, {}).cf("alpha", "fp32", {2}, {0.1f, 0.2f});
    expectError([&] { rank2.load("prelu", {{"fp32", {2, 2}}}); }, Kind::malformedModel, {"prelu", "rank"});
    OneOp typed("ios15");
    typed.in("x", "fp32", {1, 1, 1, 2}, {}).cf("alpha", "fp16", {1}, {0.5f});
    expectError([&] { typed.load("prelu", {{"fp32", {1, 1, 1, 2}}}); }, Kind::malformedModel, {"prelu", "type of x"});
    OneOp dynamic;
    // alpha is declared with in, as a model input, where the other cases use cf. Its type and
    // length would be fine, so the error has to come from its not being a constant.
    dynamic.in("x", "fp32", {1, 1, 1, 2}, {}).in("alpha", "fp32", {1}, {0.5f});
    expectError([&] { dynamic.load("prelu", {{"fp32", {1, 1, 1, 2}}}); }, Kind::malformedModel, {"prelu", "constant"});
    OneOp channels;
    // x carries real values here because this case has to get through load and reach the
    // prediction.
    channels.in("x", "fp32", {1, 2, 1, 1}, {1, 2}).cf("alpha", "fp32", {3}, {1, 2, 3});
    expectError([&] { channels.run1("prelu", {"fp32", {1, 2, 1, 1}}); }, Kind::predictionFailed, {"prelu", "3 values for 2 channels"});
    OneOp lengths;
    // alpha fits the two channels and beta does not. The two lengths can be compared with each
    // other without looking at x, so this is caught at load.
    lengths.in("x", "fp32", {1, 2, 1}, {}).cf("alpha", "fp32", {2}, {1, 2}).cf("beta", "fp32", {1}, {1});
    expectError([&] { lengths.load("softplus_parametric", {{"fp32", {1, 2, 1}}}); }, Kind::malformedModel,
                {"softplus_parametric", "same length"});
    OneOp low;
    // alpha and beta agree in length and match the second dim, so only the rank of x is left to
    // fail.
    low.in("x", "fp32", {2, 2}, {}).cf("alpha", "fp32", {2}, {1, 2}).cf("beta", "fp32", {2}, {1, 1});
    expectError([&] { low.load("softplus_parametric", {{"fp32", {2, 2}}}); }, Kind::malformedModel, {"softplus_parametric", "rank 3"});
}

TEST(SequenceOps, ReverseSequenceReversesEachBatchsPrefix) {
    for (const char* opset : {"ios15", "ios17"}) {
        for (const char* dtype : {"fp32", "fp16", "int32"}) {
            SCOPED_TRACE(std::string(opset) + " " + dtype);
            // x[t, b] = 10 t + b, time on axis 0, batch on axis 1.
            OneOp t(opset);
            // Column 0 is 0, 10, 20, 30 and has length 3, so it becomes 20, 10, 0, 30 with the
            // last step left in place. Column 1 has length 0 and must come back untouched.
            t.in("x", dtype, {4, 2}, {0, 1, 10, 11, 20, 21, 30, 31})
                .in("lengths", "int32", {2}, {3, 0})
                .ci("seq_axis", {0}, true)
                .ci("batch_axis", {1}, true);
            expectValues(t.run1("reverse_sequence", {dtype, {4, 2}}), {4, 2}, {20, 1, 10, 11, 0, 21, 30, 31});
            OneOp b(opset);
            // seq_axis -1 wraps to axis 1, and batch_axis is left at its default of 0. Length 4
            // reverses the whole first row; length 2 turns 4, 5, 6, 7 into 5, 4, 6, 7.
            b.in("x", dtype, {2, 4}, {0, 1, 2, 3, 4, 5, 6, 7}).in("lengths", "int32", {2}, {4, 2}).ci("seq_axis", {-1}, true);
            expectValues(b.run1("reverse_sequence", {dtype, {2, 4}}), {2, 4}, {3, 2, 1, 0, 5, 4, 6, 7});
        }
    }
    using Kind = MLModelError::Kind;
    OneOp beyond;
    // The lengths are a model input, so their values are known only at prediction. A length equal
    // to the axis size is valid, as the 4 above shows; 5 is the first one beyond it.
    beyond.in("x", "fp32", {2, 4}, std::vector<float>(8, 1)).in("lengths", "int32", {2}, {5, 1}).ci("seq_axis", {1}, true);
    expectError([&] { beyond.run1("reverse_sequence", {"fp32", {2, 4}}); }, Kind::predictionFailed,
                {"reverse_sequence", "length 5 of batch 0 is beyond the sequence axis of size 4"});
    OneOp defaults;  // seq_axis and batch_axis both default to 0
    defaults.in("x", "fp32", {2, 2}, {1, 2, 3, 4}).in("lengths", "int32", {2}, {1, 1});
    expectError([&] { defaults.run1("reverse_sequence", {"fp32", {2, 2}}); }, Kind::predictionFailed, {"reverse_sequence", "must differ"});
    OneOp count;
    // The axes are distinct and each length fits, but there are three lengths for two batches.
    count.in("x", "fp32", {2, 2}, {1, 2, 3, 4}).in("lengths", "int32", {3}, {1, 1, 1}).ci("seq_axis", {1}, true);
    expectError([&] { count.run1("reverse_sequence", {"fp32", {2, 2}}); }, Kind::predictionFailed, {"reverse_sequence", "3 values"});
}

TEST(SequenceOps, ReshapeLikeAssemblesTheShapeFromReferences) {
    std::vector<float> six(6);
    // Distinct values 0 to 5 make a change in element order visible, since a reshape must keep it.
    std::iota(six.begin(), six.end(), 0.0f);
    for (const char* opset : {"ios16", "ios17"}) {
        SCOPED_TRACE(opset);
        // a.shape[0:1] + b.shape[1:] = [2] + [3].
        for (const char* dtype : {"fp32", "fp16"}) {
            OneOp t(opset);
            auto& w = t.writer();
            // A true end mask means the end is ignored and the slice runs to the last dim. For the
            // second reference, begin 1 and end 0 would otherwise select nothing; with the mask it
            // yields [3]. The result has 2 * 3 = 6 elements, the same as x.
            t.in("x", dtype, {6}, six)
                .tuple("ref_tensors", "fp32", {{2, 3, 4}, {5, 3}}, {std::vector<float>(24), std::vector<float>(15)})
                .values("begins", {w.scalarInt(0), w.scalarInt(1)})
                .values("ends", {w.scalarInt(1), w.scalarInt(0)})
                .values("end_masks", {w.boolean(false), w.boolean(true)});
            expectValues(t.run1("reshape_like", {dtype, {2, 3}}), {2, 3}, six);
        }
        // Negative bounds wrap: a.shape[-2:] = [3, 4].
        OneOp n(opset);
        auto& v = n.writer();
        std::vector<float> twelve(12, 7);
        // The reference has rank 3, so begin -2 becomes 1 and selects dims 3 and 4, whose product
        // matches the 12 elements of x.
        n.in("x", "int32", {12}, twelve)
            .tuple("ref_tensors", "fp32", {{2, 3, 4}}, {std::vector<float>(24)})
            .values("begins", {v.scalarInt(-2)})
            .values("ends", {v.scalarInt(0)})
            .values("end_masks", {v.boolean(true)});
        expectValues(n.run1("reshape_like", {"int32", {3, 4}}), {3, 4}, twelve);
    }
    using Kind = MLModelError::Kind;
    OneOp bad;
    auto& w = bad.writer();
    // The slice [0:2] of [2, 2] asks for 4 elements while x has 6. The output is declared with
    // open dims, so the declaration itself does not contradict either shape.
    bad.in("x", "fp32", {6}, six)
        .tuple("ref_tensors", "fp32", {{2, 2}}, {std::vector<float>(4)})
        .values("begins", {w.scalarInt(0)})
        .values("ends", {w.scalarInt(2)})
        .values("end_masks", {w.boolean(false)});
    expectError([&] { bad.run1("reshape_like", {"fp32", {-1, -1}}); }, Kind::predictionFailed, {"reshape_like", "cannot reshape"});
    OneOp missing;
    auto& m = missing.writer();
    // begins has two entries for a single reference, while ends and end_masks have one each.
    missing.in("x", "fp32", {6}, six)
        .tuple("ref_tensors", "fp32", {{2, 3}}, {std::vector<float>(6)})
        .values("begins", {m.scalarInt(0), m.scalarInt(1)})
        .values("ends", {m.scalarInt(2)})
        .values("end_masks", {m.boolean(false)});
    expectError([&] { missing.load("reshape_like", {{"fp32", {2, 3}}}); }, Kind::malformedModel, {"reshape_like", "one entry per reference"});
    OneOp early("ios15");
    auto& e = early.writer();
    // The arguments are well formed and would give [2, 3] for 6 elements, so the ios15 opset is
    // the only reason to refuse.
    early.in("x", "fp32", {6}, six)
        .tuple("ref_tensors", "fp32", {{2, 3}}, {std::vector<float>(6)})
        .values("begins", {e.scalarInt(0)})
        .values("ends", {e.scalarInt(2)})
        .values("end_masks", {e.boolean(false)});
    expectError([&] { early.load("reshape_like", {{"fp32", {2, 3}}}); }, Kind::unsupportedOperation, {"reshape_like", "ios15"});
}

// The product of the two large dims is just under 2^62 and fits a signed 64-bit integer; the zero
// dim then brings the element count to 0. Time is the real check: a loop over batches and channels
// would not finish in practice, even with an empty inner loop.
TEST(ChannelOps, AnEmptyTensorWithHugeDimsIsDoneAtOnce) {
    // fill makes x [2^31 - 1, 2^31 - 1, 0]: nothing to write, and no walk over
    // its 2^62 (batch, channel) pairs.
    for (const char* op : {"prelu", "softplus_parametric"}) {
        SCOPED_TRACE(op);
        testsupport::ModelWriter w;
        // The dims arrive as an input, so load sees only the open shape -1, -1, -1 and the huge
        // sizes first appear during the prediction.
        const auto s = w.input("s", "int32", {3});
        const auto x = w.op("fill", {{"shape", s}}, "fp32", {-1, -1, -1});
        std::vector<testsupport::ModelWriter::Arg> args = {{"x", x}, {"alpha", w.constant("a", "fp32", {1}, {0.5f})}};
        // prelu takes no beta, so it is added for the other op alone.
        if (std::string(op) == "softplus_parametric") args.emplace_back("beta", w.constant("b", "fp32", {1}, {1.0f}));
        // Its shape is the model's output: no array of that shape can be handed out.
        const auto y = w.op(op, args, "fp32", {-1, -1, -1});
        w.output(w.op("shape", {{"x", y}}, "int32", {3}, "y"));
        testsupport::TempDirectory dir;
        const auto model = ml::MLModel::load(w.write(dir / "m.mlmodelc"));
        const auto out = model.prediction(ml::MLDictionaryFeatureProvider(
            {{"s", optest::array({3}, {2147483647.0f, 2147483647.0f, 0}, ml::MLMultiArrayDataType::Int32)}}));
        const auto shape = *out.multiArray("y");
        EXPECT_EQ(shape[0], 2147483647);
        EXPECT_EQ(shape[1], 2147483647);
        EXPECT_EQ(shape[2], 0);
    }
}
