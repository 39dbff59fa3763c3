// Tensors whose size comes from values are bounded by the per-tensor budget
// (1 GiB, or ZURUDUVE_ML_TENSOR_BUDGET_MB), refused before memory is taken.
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "platform/ml/ops/Workspace.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/EveryIsa.hpp"
#include "tests/support/ScopedEnvironment.hpp"

using ml::MLModelError;
using optest::expectError;
using optest::expectValues;
using optest::OneOp;
using testsupport::ScopedEnvironment;

TEST(TensorBudget, ComesFromTheEnvironmentInMiBWithADefaultOfOneGiB) {
    struct Case {
        std::optional<std::string> value;
        std::int64_t bytes;
    };
    const std::int64_t MiB = std::int64_t{1} << 20;
    const Case cases[] = {{std::nullopt, 1024 * MiB}, {"1", MiB},   {"64", 64 * MiB}, {"0", 1024 * MiB},
                          {"-3", 1024 * MiB},         {"12x", 1024 * MiB}, {"", 1024 * MiB}, {"99999999", 4096 * MiB}};
    for (const auto& c : cases) {
        ScopedEnvironment env(ml::ops::kTensorBudgetVariable, c.value);
        EXPECT_EQ(ml::ops::tensorBudgetBytes(), c.bytes) << c.value.value_or("(unset)");
    }
}

TEST(TensorBudget, ARangeFromAHostileEndIsRefusedNamingOpAndSize) {
    // 700 million int32 values: 2.8 GB, under the old 4 GiB cap but over the default budget.
    ScopedEnvironment env(ml::ops::kTensorBudgetVariable, std::nullopt);
    OneOp t;
    t.in("start", "int32", {}, {0}).in("end", "int32", {}, {700000000}).in("step", "int32", {}, {1});
    expectError([&] { t.run1("range_1d", {"int32", {-1}}); }, MLModelError::Kind::predictionFailed,
                {"range_1d", "[700000000]", "2800000000 bytes", "budget of 1073741824 bytes"});
}

TEST(TensorBudget, ValueSizedResultsOverTheBudgetAreRefused) {
    ScopedEnvironment env(ml::ops::kTensorBudgetVariable, "1");
    using Kind = MLModelError::Kind;
    OneOp fill;
    fill.in("shape", "int32", {3}, {1048576, 1048576, 1048576});
    expectError([&] { fill.run1("fill", {"fp32", {-1, -1, -1}}); }, Kind::predictionFailed,
                {"(fill", "4611686018427387904 bytes"});
    OneOp tile;  // 512 x 1024 values: 2 MiB
    tile.in("x", "fp32", {1, 1024}, std::vector<float>(1024, 1)).in("reps", "int32", {2}, {512, 1});
    expectError([&] { tile.run1("tile", {"fp32", {-1, -1}}); }, Kind::predictionFailed, {"(tile", "2097152 bytes"});
    OneOp concat;  // two 600 x 256 inputs: 1.2 MB together
    concat.tuple("values", "fp32", {{600, 256}, {600, 256}}, {std::vector<float>(153600), std::vector<float>(153600)})
        .ci("axis", {0}, true);
    expectError([&] { concat.run1("concat", {"fp32", {-1, 256}}); }, Kind::predictionFailed, {"(concat", "1228800 bytes"});
    // A chain of zero-copy reshapes ends in the op that allocates.
    testsupport::ModelWriter w;
    const auto x = w.input("x", "fp32", {4});
    const auto n = w.input("n", "int32", {1});
    const auto e = w.op("expand_dims", {{"x", x}, {"axes", w.ints({0})}}, "fp32", {1, 4});
    const auto r = w.op("reshape", {{"x", e}, {"shape", w.ints({2, 2})}}, "fp32", {2, 2});
    const auto reps = w.op("concat", {{"values", std::vector<testsupport::MilValue>{n, n}}, {"axis", w.scalarInt(0)}}, "int32", {2});
    w.output(w.op("tile", {{"x", r}, {"reps", reps}}, "fp32", {-1, -1}, "y"));
    testsupport::TempDirectory dir;
    const auto model = ml::MLModel::load(w.write(dir / "chain.mlmodelc"));
    auto run = [&](float reps) {
        return *model
                    .prediction(ml::MLDictionaryFeatureProvider(
                        {{"x", optest::array({4}, {1, 2, 3, 4})},
                         {"n", optest::array({1}, {reps}, ml::MLMultiArrayDataType::Int32)}}))
                    .multiArray("y");
    };
    expectError([&] { run(512); }, Kind::predictionFailed, {"(tile", "[1024, 1024]", "4194304 bytes"});
    // Exactly at the budget is allowed: 512 x 512 values are 1 MiB.
    const auto ok = run(256);
    EXPECT_EQ(ok.shape(), (std::vector<std::int64_t>{512, 512}));
    EXPECT_EQ(ok[0], 1);
    EXPECT_EQ(ok[513], 4);
    EXPECT_EQ(ok[512 * 512 - 1], 4);
}

// A decode step's attention keeps a score row per query head of a
// key/value head, a run of 128 positions each, and per run of the cache
// each row's partial sums: 4096 heads sharing keys need 2 MB of scores,
// refused under a budget of 1 MiB at every thread count and on every
// instruction set (several threads each keep such a tile).
TEST(TensorBudget, AttentionScoresOfHeadsSharingKeysAreRefusedAtEveryThreadCount) {
    ScopedEnvironment env(ml::ops::kTensorBudgetVariable, "1");
    for (const auto isa : testsupport::everyIsa())
        for (const std::size_t threads : {1, 4}) {
            SCOPED_TRACE(std::string(platform::accel::isaName(isa)) + ", " + std::to_string(threads) + " threads");
            platform::accel::overrideIsa(isa);
            platform::accel::setMaxParallelism(threads);
            OneOp t("ios18");
            t.in("query", "fp32", {1, 2, 4096, 1, 8}, std::vector<float>(65536, 0.5f))
                .in("key", "fp32", {1, 2, 1, 1024, 8}, std::vector<float>(16384, 0.25f))
                .in("value", "fp32", {1, 2, 1, 1024, 8}, std::vector<float>(16384, 1.0f));
            expectError([&] { t.run1("scaled_dot_product_attention", {"fp32", {1, 2, 4096, 1, 8}}); },
                        MLModelError::Kind::predictionFailed, {"scaled_dot_product_attention", "budget of 1048576 bytes"});
        }
    platform::accel::setMaxParallelism(0);
    platform::accel::overrideIsa(std::nullopt);
}

TEST(TensorBudget, RangeFillAndTileWriteEveryElement) {
    OneOp f;
    f.in("start", "fp32", {}, {-1}).in("end", "fp32", {}, {1.1f}).in("step", "fp32", {}, {0.5f});
    expectValues(f.run1("range_1d", {"fp32", {-1}}), {5}, {-1, -0.5f, 0, 0.5f, 1});
    OneOp i;  // a descending int32 range
    i.in("start", "int32", {}, {10}).in("end", "int32", {}, {-5}).in("step", "int32", {}, {-4});
    expectValues(i.run1("range_1d", {"int32", {-1}}), {4}, {10, 6, 2, -2});
    // Long enough to be split over the pool: every element, across the seams.
    OneOp longRange;
    longRange.in("start", "int32", {}, {-7}).in("end", "int32", {}, {599993}).in("step", "int32", {}, {3});
    const auto lr = longRange.run1("range_1d", {"int32", {-1}});
    ASSERT_EQ(lr.count(), 200000);
    for (std::int64_t k = 0; k < lr.count(); ++k) ASSERT_EQ(lr[k], -7 + 3 * static_cast<double>(k)) << k;
    OneOp longFloat;
    longFloat.in("start", "fp32", {}, {0.5f}).in("end", "fp32", {}, {50000.5f}).in("step", "fp32", {}, {0.25f});
    const auto lf = longFloat.run1("range_1d", {"fp32", {-1}});
    ASSERT_EQ(lf.count(), 200000);
    for (std::int64_t k = 0; k < lf.count(); ++k) ASSERT_EQ(lf[k], 0.5 + 0.25 * static_cast<double>(k)) << k;
    OneOp fill;
    fill.in("shape", "int32", {2}, {3, 70000}).cscalar("value", 2.5f);
    const auto filled = fill.run1("fill", {"fp32", {-1, -1}});
    ASSERT_EQ(filled.count(), 210000);
    for (std::int64_t k = 0; k < filled.count(); ++k) ASSERT_EQ(filled[k], 2.5) << k;
    // An int32 fill of a float value beyond int32 saturates (once it came out as INT32_MIN for +1e20).
    for (const float value : {1e20f, -1e20f}) {
        OneOp big;
        big.in("shape", "int32", {1}, {3}).cf("value", "fp32", {}, {value});
        const auto r = big.run1("fill", {"int32", {3}});
        for (std::int64_t k = 0; k < 3; ++k) ASSERT_EQ(r[k], value > 0 ? 2147483647.0 : -2147483648.0) << value;
    }
    // Tiling of every dim of a [2, 1, 3] input.
    OneOp t;
    t.in("x", "int32", {2, 1, 3}, {1, 2, 3, 4, 5, 6}).ci("reps", {2, 2, 2});
    expectValues(t.run1("tile", {"int32", {4, 2, 6}}), {4, 2, 6},
                 {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6, 4, 5, 6, 4, 5, 6,
                  1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6, 4, 5, 6, 4, 5, 6});
}

TEST(TensorBudget, AttentionScoresOverTheBudgetAreRefusedAlsoWhenHeadsSplit) {
    // Two heads of 1024 x 1024 scores: 4 MiB per head's tile, over a 1 MiB budget.
    ScopedEnvironment env(ml::ops::kTensorBudgetVariable, "1");
    const std::vector<float> rows(2048, 0.5f);
    OneOp t("ios18");
    t.in("query", "fp32", {2, 1024, 1}, rows).in("key", "fp32", {2, 1024, 1}, rows).in("value", "fp32", {2, 1024, 1}, rows);
    expectError([&] { t.run1("scaled_dot_product_attention", {"fp32", {2, 1024, 1}}); }, MLModelError::Kind::predictionFailed,
                {"scaled_dot_product_attention", "4194304 bytes"});
}
