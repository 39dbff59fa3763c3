// Table tests of quantize / dequantize (values derived by hand: round half
// to even, then clip) and a W8A8 model against a reference that dequantises
// at each pair.
#include <cfenv>

#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/RandomValues.hpp"

using ml::MLModelError;
using optest::expectError;
using optest::expectValues;
using optest::OneOp;

TEST(QuantizationOps, QuantizeRoundsHalfToEvenAndClips) {
    struct Case {
        const char* dtype;
        std::vector<std::int32_t> zero;  // empty: no zero point
        std::vector<float> want;
    };
    // x / 0.5 = -2.5, -0.5, 0.5, 1.5, 2, 200, -200, 0
    const std::vector<float> x = {-1.25f, -0.25f, 0.25f, 0.75f, 1.0f, 100, -100, 0};
    // Rounding comes before the zero point is added, and clipping last. With zero point -3, -0.5
    // rounds to 0 and gives -3, whereas rounding -3.5 would give -4. With 128 as uint8, 200
    // becomes 328 and clips to 255, and -200 becomes -72 and clips to 0.
    const Case cases[] = {
        {"int8", {}, {-2, 0, 0, 2, 2, 127, -128, 0}},
        {"int8", {-3}, {-5, -3, -3, -1, -1, 127, -128, -3}},
        {"uint8", {128}, {126, 128, 128, 130, 130, 255, 0, 128}},
        {"uint8", {}, {0, 0, 0, 2, 2, 200, 0, 0}},
    };
    for (const auto& c : cases) {
        // All inputs and the scale are exact in fp16, so both input types share one set of
        // expected values.
        for (const char* in : {"fp32", "fp16"}) {
            SCOPED_TRACE(std::string(c.dtype) + " " + in);
            OneOp t;
            t.in("input", in, {8}, x).cscalar("scale", 0.5f).cs("output_dtype", c.dtype);
            if (!c.zero.empty()) t.cint("zero_point", c.dtype, {}, c.zero);
            expectValues(t.run1("quantize", {c.dtype, {8}}), {8}, c.want);
        }
    }
    // Long enough to be split over the pool: x [2, 100000] per axis 0.
    std::vector<float> longX(200000);
    // The values run from 0 to 299. With scale 1 the first row passes 255 and must clip; with
    // scale 2 the second row lands on a tie at each odd value, such as 1 / 2 = 0.5 to 0 and 3 / 2
    // = 1.5 to 2.
    for (std::size_t k = 0; k < longX.size(); ++k) longX[k] = static_cast<float>(k % 300);
    OneOp big;
    big.in("input", "fp32", {2, 100000}, longX).cf("scale", "fp32", {2}, {1, 2}).ci("axis", {0}, true).cs("output_dtype", "uint8");
    const auto q = big.run1("quantize", {"uint8", {2, 100000}});
    for (std::int64_t k = 0; k < 200000; ++k) {
        // The first 100000 elements are row 0 and use scale 1, the rest are row 1 with scale 2.
        const double v = longX[static_cast<std::size_t>(k)] / (k < 100000 ? 1 : 2);
        // nearbyint rounds ties to even in the default rounding mode. The inputs are never
        // negative, so only the upper bound needs clipping.
        ASSERT_EQ(q[k], std::min(255.0, std::nearbyint(v))) << k;
    }
    // Per axis: x [2, 3] along axis 1 (given as -1), scales 1, 2, 4, zero points 0, 1, -1.
    OneOp axis;
    // Each input falls on a tie. The first row gives 1.5 -> 2, 3 / 2 = 1.5 -> 2 + 1 = 3 and -6 / 4
    // = -1.5 -> -2 - 1 = -3; a scale or zero point taken from the wrong column would change the
    // results.
    axis.in("input", "fp32", {2, 3}, {1.5f, 3, -6, 2.5f, -5, 10})
        .cf("scale", "fp32", {3}, {1, 2, 4})
        .cint("zero_point", "int8", {3}, {0, 1, -1})
        .ci("axis", {-1}, true)
        .cs("output_dtype", "int8");
    expectValues(axis.run1("quantize", {"int8", {2, 3}}), {2, 3}, {2, 3, -3, 2, -1, 1});
}

TEST(QuantizationOps, DequantizeScalesTheOffsetFromTheZeroPoint) {
    OneOp s;
    // The result is scale * (q - zero point). For -128 the difference is -130, which no longer
    // fits int8, so the subtraction needs a wider type: -130 * 0.5 = -65.
    s.in("input", "int8", {4}, {-128, -1, 0, 127}).cscalar("scale", 0.5f).cint("zero_point", "int8", {}, {2});
    expectValues(s.run1("dequantize", {"fp32", {4}}), {4}, {-65, -1.5f, -1, 62.5f});
    OneOp u;
    u.in("input", "uint8", {3}, {0, 128, 255}).cscalar("scale", 0.25f).cint("zero_point", "uint8", {}, {128});
    expectValues(u.run1("dequantize", {"fp16", {3}}), {3}, {-32, 0, 31.75f});
    OneOp none;  // no zero point: zero
    none.in("input", "int8", {2}, {-3, 5}).cscalar("scale", 0.5f);
    expectValues(none.run1("dequantize", {"fp32", {2}}), {2}, {-1.5f, 2.5f});
    OneOp axis;
    // The rows have their own parameters: the first stays 1 and 2, the second becomes (3 - 2) *
    // 0.5 = 0.5 and (4 - 2) * 0.5 = 1.
    axis.in("input", "int8", {2, 2}, {1, 2, 3, 4})
        .cf("scale", "fp32", {2}, {1, 0.5f})
        .cint("zero_point", "int8", {2}, {0, 2})
        .ci("axis", {0}, true);
    expectValues(axis.run1("dequantize", {"fp32", {2, 2}}), {2, 2}, {1, 2, 0.5f, 1});
}

TEST(QuantizationOps, MalformedArgumentsFailAtLoadOrNameTheOp) {
    using Kind = MLModelError::Kind;
    OneOp mismatch;
    // The declared result type is int8 while output_dtype says uint8. The input has no values
    // here, since the error must come at load, before a prediction.
    mismatch.in("input", "fp32", {2}, {}).cscalar("scale", 0.5f).cs("output_dtype", "uint8");
    expectError([&] { mismatch.load("quantize", {{"int8", {2}}}); }, Kind::malformedModel, {"quantize", "output_dtype"});
    OneOp noAxis;
    // A scale with two elements does not say which dimension it belongs to, and here both have
    // size 2, so the axis cannot be left out.
    noAxis.in("input", "fp32", {2, 2}, {}).cf("scale", "fp32", {2}, {1, 2}).cs("output_dtype", "int8");
    expectError([&] { noAxis.load("quantize", {{"int8", {2, 2}}}); }, Kind::malformedModel, {"quantize", "axis"});
    OneOp zeroScale;
    // Quantizing divides by the scale, so zero is refused at load instead of producing infinities
    // or NaN.
    zeroScale.in("input", "fp32", {2}, {}).cscalar("scale", 0).cs("output_dtype", "int8");
    expectError([&] { zeroScale.load("quantize", {{"int8", {2}}}); }, Kind::malformedModel, {"quantize", "scale"});
    OneOp badZero;
    badZero.in("input", "int8", {2}, {}).cscalar("scale", 1).cint("zero_point", "int32", {}, {1});
    expectError([&] { badZero.load("dequantize", {{"fp32", {2}}}); }, Kind::malformedModel, {"dequantize", "zero_point"});
    // The zero point has the quantised side's type: 200 as a uint8 zero point of an int8 result would clip every value.
    OneOp otherZero;
    otherZero.in("input", "fp32", {2}, {}).cscalar("scale", 1).cint("zero_point", "uint8", {}, {200}).cs("output_dtype", "int8");
    expectError([&] { otherZero.load("quantize", {{"int8", {2}}}); }, Kind::malformedModel, {"quantize", "zero_point must have the type of the result"});
    OneOp otherInputZero;
    otherInputZero.in("input", "uint8", {2}, {}).cscalar("scale", 1).cint("zero_point", "int8", {}, {-3});
    expectError([&] { otherInputZero.load("dequantize", {{"fp32", {2}}}); }, Kind::malformedModel, {"dequantize", "zero_point must have the type of the input"});
    OneOp floatInput;
    floatInput.in("input", "fp32", {2}, {}).cscalar("scale", 1);
    expectError([&] { floatInput.load("dequantize", {{"fp32", {2}}}); }, Kind::malformedModel, {"dequantize", "int8"});
    // A per-axis scale whose length differs from the axis: when the shape arrives.
    OneOp length;
    // Two scales meet an axis of size 3. This input carries values because the error is expected
    // from the prediction, not from the load.
    length.in("input", "int8", {2, 3}, {1, 2, 3, 4, 5, 6}).cf("scale", "fp32", {2}, {1, 2}).ci("axis", {1}, true);
    expectError([&] { length.run1("dequantize", {"fp32", {2, 3}}); }, Kind::predictionFailed, {"dequantize", "axis 1 of size 3"});
    // A constant input is dequantised at load, so the mismatch shows there.
    OneOp constant;
    constant.cint("input", "int8", {2, 3}, {1, 2, 3, 4, 5, 6}).cf("scale", "fp32", {2}, {1, 2}).ci("axis", {1}, true);
    expectError([&] { constant.load("dequantize", {{"fp32", {2, 3}}}); }, Kind::malformedModel, {"dequantize", "axis 1 of size 3"});
    // Both arrived with ios17.
    OneOp early("ios16");
    // The same arguments with a matching result type are valid in the later opset, so only the
    // opset can be the cause of this error.
    early.in("input", "fp32", {2}, {}).cscalar("scale", 1).cs("output_dtype", "int8");
    expectError([&] { early.load("quantize", {{"int8", {2}}}); }, Kind::unsupportedOperation, {"quantize", "ios16"});
}

namespace {

// The reference: quantise and dequantise one value (ties to even, as the
// default rounding mode of nearbyint does).
double fakeQuant(double x, double scale, int zero, int lo, int hi) {
    // With scale 0.05 and zero point 3, 0.12 gives 2.4 -> 2 + 3 = 5 and returns 0.05 * 2 = 0.1.
    // The value 10 gives 203, clips to 127 and returns 0.05 * 124 = 6.2. As the clip follows the
    // offset, the zero point shifts the range that can be represented.
    double q = std::nearbyint(x / scale) + zero;
    q = std::min<double>(std::max<double>(q, lo), hi);
    return scale * (q - zero);
}

}  // namespace

TEST(QuantizationOps, AW8A8ModelEqualsDequantisingAtEachPair) {
    // fakeQuant relies on nearbyint, which follows the current rounding mode; in another mode the
    // reference would round differently.
    ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    // x [1, 4, 6] -> q/dq int8 -> conv (int8 weights [8, 4, 3]) -> q/dq int8
    // with zero point 3 -> transpose -> q/dq uint8 zero point 128 -> linear
    // (weights: dequantize of a constant int8 [5, 8]) -> [1, 4, 5]. The scales are chosen so that no
    // value lands on a rounding tie (multiples of 0.05 over 0.03 never do),
    // where float and double arithmetic could round apart.
    testsupport::ModelWriter w;
    const auto x = w.input("x", "fp32", {1, 4, 6});
    // Appends a quantize and a dequantize with equal scale and zero point and returns the fp32
    // result. A zero point of 0 is left out of both, which covers the default. The constants are
    // named after the zero point, so two pairs with the same nonzero one would repeat a name.
    auto pair = [&](const testsupport::MilValue& v, float scale, const char* dtype, int zero) {
        std::vector<testsupport::ModelWriter::Arg> qa = {{"input", v}, {"scale", w.scalar(scale)}, {"output_dtype", w.string(dtype)}};
        std::vector<testsupport::ModelWriter::Arg> da = {{"scale", w.scalar(scale)}};
        if (zero != 0) {
            qa.emplace_back("zero_point", w.constantInts("z" + std::to_string(zero), dtype, {}, {zero}));
            da.emplace_back("zero_point", w.constantInts("zd" + std::to_string(zero), dtype, {}, {zero}));
        }
        const auto q = w.op("quantize", qa, dtype, v.shape);
        da.emplace_back("input", q);
        return w.op("dequantize", da, "fp32", v.shape);
    };
    const auto xv = testsupport::randomValues(24, 1, 1.0f);
    const auto cwv = testsupport::randomValues(96, 2, 0.5f), cbv = testsupport::randomValues(8, 3, 0.1f);
    const auto lwv = testsupport::randomValues(40, 4, 0.5f), lbv = testsupport::randomValues(5, 5, 0.1f);
    // cw is filled by int8Weight and lw by the loop further down. The reference multiplies by
    // these, not by the random values they came from, so that rounding the weights does not count
    // as an error.
    std::vector<float> cw, lw;
    const auto d1 = pair(x, 0.02f, "int8", 0);
    // With no padding, a kernel of 3 over length 6 leaves 6 - 3 + 1 = 4 positions.
    const auto conv = w.op("conv",
                           {{"x", d1},
                            {"weight", w.int8Weight("cw", {8, 4, 3}, cwv, &cw)},
                            {"bias", w.constant("cb", "fp32", {8}, cbv)},
                            {"pad_type", w.string("valid")},
                            {"strides", w.ints({1})},
                            {"dilations", w.ints({1})},
                            {"groups", w.scalarInt(1)}},
                           "fp32", {1, 8, 4});
    const auto d2 = pair(conv, 0.05f, "int8", 3);
    // linear works on the last dimension, so the eight channels have to move there.
    const auto t = w.op("transpose", {{"x", d2}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, 4, 8});
    const auto d3 = pair(t, 0.03f, "uint8", 128);
    // The linear's weights: a dequantize of a constant int8 tensor, per row.
    std::vector<std::int32_t> lq(40);
    const std::vector<float> rowScale = {0.01f, 0.02f, 0.005f, 0.03f, 0.015f};
    for (int k = 0; k < 40; ++k) {
        // For values within ±0.5 this stays between -128 and 126 and fits int8. The -1 cancels
        // against the zero point of -1: 0.25 * 254 = 63.5 rounds to 64 and is stored as 63, and
        // the weight in row 0 is 0.01 * (63 + 1) = 0.64.
        lq[k] = static_cast<std::int32_t>(std::lround(lwv[k] * 254)) - 1;
        lw.push_back(rowScale[k / 8] * static_cast<float>(lq[k] + 1));
    }
    const auto lweight = w.op("dequantize",
                              {{"input", w.constantInts("lq", "int8", {5, 8}, lq)},
                               {"scale", w.constant("ls", "fp32", {5}, rowScale)},
                               {"zero_point", w.constantInts("lz", "int8", {5}, {-1, -1, -1, -1, -1})},
                               {"axis", w.scalarInt(0)}},
                              "fp32", {5, 8});
    const auto y = w.op("linear", {{"x", d3}, {"weight", lweight}, {"bias", w.constant("lb", "fp32", {5}, lbv)}}, "fp32",
                        {1, 4, 5}, "y");
    w.output(y);
    testsupport::TempDirectory dir;
    const auto model = ml::MLModel::load(w.write(dir / "w8a8.mlmodelc"));
    const auto out = model.prediction(ml::MLDictionaryFeatureProvider({{"x", optest::array({1, 4, 6}, xv)}}));

    // Reference in double.
    std::vector<double> a(24), c(32), l(20);
    // The scales are written as float literals and then widened, so the reference uses exactly the
    // values stored in the model, not the nearest double to 0.02.
    for (int k = 0; k < 24; ++k) a[k] = fakeQuant(xv[k], 0.02f, 0, -128, 127);
    for (int o = 0; o < 8; ++o)
        for (int p = 0; p < 4; ++p) {
            double s = cbv[o];
            for (int i = 0; i < 4; ++i)
                for (int k = 0; k < 3; ++k) s += static_cast<double>(cw[(o * 4 + i) * 3 + k]) * a[i * 6 + p + k];
            // Stored by channel and then position, before the transpose, and already passed
            // through the second pair.
            c[o * 4 + p] = fakeQuant(s, 0.05f, 3, -128, 127);
        }
    for (int p = 0; p < 4; ++p)
        for (int o = 0; o < 5; ++o) {
            double s = lbv[o];
            // Reading c[i * 4 + p] with i as the inner index does the work of the transpose. The
            // third pair is applied here on each read, with the uint8 bounds 0 and 255.
            for (int i = 0; i < 8; ++i) s += static_cast<double>(lw[o * 8 + i]) * fakeQuant(c[i * 4 + p], 0.03f, 128, 0, 255);
            l[p * 5 + o] = s;
        }
    const auto r = *out.multiArray("y");
    ASSERT_EQ(r.shape(), (std::vector<std::int64_t>{1, 4, 5}));
    // The tolerance leaves room for float rounding but not for a wrong step: one input of linear
    // off by a single step of 0.03, times the smallest nonzero weight of 0.005, already moves the
    // output by 0.00015.
    for (int k = 0; k < 20; ++k) EXPECT_NEAR(r[k], l[k], 1e-4) << k;
}
