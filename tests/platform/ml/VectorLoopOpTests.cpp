// The ops on vector loops (the vector functions, softmax, layer norm over
// leading dims): their values against double references, into the far
// tails, and their bits at every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"

namespace {

using optest::OneOp;

double sigmoidOf(double v) { return 1.0 / (1.0 + std::exp(-v)); }

std::vector<float> floatsOf(const ml::MLMultiArray& a) { return a.toFloats(); }

// Relative error within a few float roundings; below the normal range, a
// few subnormal steps.
void expectClose(float got, double want, const std::string& what) {
    EXPECT_LE(std::fabs(got - want), 7.2e-7 * std::fabs(want) + 8e-45) << what << ": " << got << " for " << want;
}

TEST(UnaryOps, TranscendentalActivationsKeepTheirDigitsInTheTails) {
    const std::vector<float> x = {-120, -30, -15, -9, -5, -3, -1, -0.3f, -1e-3f, -1e-30f, 0,
                                  1e-30f, 1e-3f, 0.3f, 0.7f, 1, 2.5f, 5, 9, 30, 88};
    struct Case {
        const char* op;
        std::string mode;
        std::function<double(double)> want;
    };
    const Case cases[] = {
        {"exp", "", [](double v) { return std::exp(v); }},
        {"erf", "", [](double v) { return std::erf(v); }},
        {"tanh", "", [](double v) { return std::tanh(v); }},
        {"sigmoid", "", sigmoidOf},
        {"silu", "", [](double v) { return v * sigmoidOf(v); }},
        {"elu", "", [](double v) { return v > 0 ? v : std::expm1(v); }},
        // x Phi(x), in the form that does not cancel for negative x.
        {"gelu", "EXACT", [](double v) { return 0.5 * v * std::erfc(-v / std::sqrt(2.0)); }},
        {"gelu", "TANH_APPROXIMATION",
         [](double v) { return v * sigmoidOf(2 * std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)); }},
        {"gelu", "SIGMOID_APPROXIMATION", [](double v) { return v * sigmoidOf(1.702 * v); }},
    };
    for (const auto& c : cases) {
        OneOp t;
        t.in("x", "fp32", {static_cast<std::int64_t>(x.size())}, x);
        if (!c.mode.empty()) t.cs("mode", c.mode);
        const auto got = floatsOf(t.run1(c.op, {"fp32", {static_cast<std::int64_t>(x.size())}}));
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double want = c.want(x[i]);
            if (std::fabs(want) > 3.4e38) EXPECT_TRUE(std::isinf(got[i])) << c.op << " " << c.mode << " at " << x[i];
            else expectClose(got[i], want, std::string(c.op) + " " + c.mode + " at " + std::to_string(x[i]));
        }
    }
}

// Runs `op` over `values` (with the arguments `more` adds) at one thread and
// at all; both must agree bit for bit.
std::vector<float> runAtEveryThreadCount(const std::string& op, const std::vector<std::int64_t>& shape, const std::vector<float>& values,
                                         const std::function<void(OneOp&)>& more) {
    std::vector<float> results[2];
    for (int k = 0; k < 2; ++k) {
        platform::accel::setMaxParallelism(k == 0 ? 1 : 0);
        OneOp t;
        t.in("x", "fp32", shape, values);
        more(t);
        results[k] = floatsOf(t.run1(op, {"fp32", shape}));
    }
    platform::accel::setMaxParallelism(0);
    EXPECT_EQ(results[0].size(), results[1].size());
    EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0) << op;
    return results[1];
}

std::vector<float> scores(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f) * 12.0f + (i % 97 == 0 ? -1e4f : 0.0f);
    return v;
}

// Attention scores of a long window, along the last axis and along a
// strided one: against a double softmax, and the same bits at every thread count.
TEST(Softmax, LongRowsAndStridedAxesMatchDoublePrecisionAtEveryThreadCount) {
    struct Case {
        std::vector<std::int64_t> shape;
        int axis;
    };
    for (const Case& c : {Case{{2, 4, 3001}, -1}, Case{{3, 1500, 300}, 1}, Case{{5, 7}, 0}}) {
        std::int64_t count = 1;
        for (auto d : c.shape) count *= d;
        const auto x = scores(static_cast<std::size_t>(count));
        const auto y = runAtEveryThreadCount("softmax", c.shape, x, [&](OneOp& t) { t.ci("axis", {c.axis}, true); });
        const int ax = c.axis < 0 ? c.axis + static_cast<int>(c.shape.size()) : c.axis;
        std::int64_t inner = 1, outer = 1;
        for (int i = 0; i < ax; ++i) outer *= c.shape[static_cast<std::size_t>(i)];
        for (std::size_t i = static_cast<std::size_t>(ax) + 1; i < c.shape.size(); ++i) inner *= c.shape[i];
        const std::int64_t R = c.shape[static_cast<std::size_t>(ax)];
        for (std::int64_t p = 0; p < outer; ++p)
            for (std::int64_t i = 0; i < inner; ++i) {
                const auto at = [&](std::int64_t r) { return static_cast<std::size_t>((p * R + r) * inner + i); };
                double m = -INFINITY, s = 0;
                for (std::int64_t r = 0; r < R; ++r) m = std::max(m, static_cast<double>(x[at(r)]));
                for (std::int64_t r = 0; r < R; ++r) s += std::exp(x[at(r)] - m);
                for (std::int64_t r = 0; r < R; ++r) {
                    const double want = std::exp(x[at(r)] - m) / s;
                    ASSERT_LE(std::fabs(y[at(r)] - want), 1e-6 * want + 1e-40) << "axis " << c.axis << " at " << at(r) << " x " << x[at(r)] << " m " << m << " s " << s;
                }
            }
    }
}

TEST(UnaryOps, VectorActivationsGiveTheSameBitsAtEveryThreadCount) {
    // A feed-forward activation of 3 x 4100 (a length off the lanes).
    std::vector<float> x(3 * 4100);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i)) * 8.0f;
    for (const auto& [op, mode] : std::vector<std::pair<std::string, std::string>>{
             {"gelu", "EXACT"}, {"gelu", "TANH_APPROXIMATION"}, {"erf", ""}, {"tanh", ""}, {"exp", ""}, {"silu", ""}})
        runAtEveryThreadCount(op, {3, 4100}, x, [&, m = mode](OneOp& t) {
            if (!m.empty()) t.cs("mode", m);
        });
}

// Sums along rows (an RMS norm's mean of squares, say) go in lanes: against
// double sums, and the same bits at every thread count.
TEST(Reductions, RowSumsMatchDoublePrecisionAtEveryThreadCount) {
    const std::int64_t rows = 160, R = 1030;  // enough to split
    const auto x = scores(static_cast<std::size_t>(rows * R));
    struct Case {
        const char* op;
        std::function<double(const float*)> want;
    };
    const auto sum = [R](const float* v, auto f) {
        double s = 0;
        for (std::int64_t r = 0; r < R; ++r) s += f(static_cast<double>(v[r]));
        return s;
    };
    const Case cases[] = {
        {"reduce_sum", [&](const float* v) { return sum(v, [](double a) { return a; }); }},
        {"reduce_mean", [&](const float* v) { return sum(v, [](double a) { return a; }) / static_cast<double>(R); }},
        {"reduce_sum_square", [&](const float* v) { return sum(v, [](double a) { return a * a; }); }},
        {"reduce_l1_norm", [&](const float* v) { return sum(v, [](double a) { return std::fabs(a); }); }},
        {"reduce_l2_norm", [&](const float* v) { return std::sqrt(sum(v, [](double a) { return a * a; })); }},
    };
    for (const auto& c : cases) {
        std::vector<float> results[2];
        for (int k = 0; k < 2; ++k) {
            platform::accel::setMaxParallelism(k == 0 ? 1 : 0);
            OneOp t;
            t.in("x", "fp32", {rows, R}, x).ci("axes", {-1}).cb("keep_dims", false);
            results[k] = floatsOf(t.run1(c.op, {"fp32", {rows}}));
        }
        platform::accel::setMaxParallelism(0);
        EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0) << c.op;
        for (std::int64_t p = 0; p < rows; ++p) {
            const double want = c.want(x.data() + p * R);
            EXPECT_NEAR(results[1][static_cast<std::size_t>(p)], want, 1e-6 * std::fabs(want)) << c.op << " row " << p;
        }
    }
}

// select over operands of one shape (a mask as large as the scores) takes
// the split loop: each element from a or b as its condition says.
TEST(ElementwiseOps, SelectOfOneShapeSplitsAndPicksEachElement) {
    const std::int64_t n = 40000;
    std::vector<float> cond(n), a(n), b(n);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto u = static_cast<std::size_t>(i);
        cond[u] = i % 3 == 0 ? 1.0f : 0.0f, a[u] = static_cast<float>(i), b[u] = -static_cast<float>(i);
    }
    for (const std::size_t threads : {1u, 0u}) {
        platform::accel::setMaxParallelism(threads);
        OneOp t;
        t.in("cond", "bool", {n}, cond).in("a", "fp32", {n}, a).in("b", "fp32", {n}, b);
        const auto y = floatsOf(t.run1("select", {"fp32", {n}}));
        for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(y[static_cast<std::size_t>(i)], i % 3 == 0 ? a[static_cast<std::size_t>(i)] : b[static_cast<std::size_t>(i)]) << i;
    }
    platform::accel::setMaxParallelism(0);
}

// Layer norm over a dim ahead of others ([N, C, T] over C), with and
// without gamma and beta, in blocks of columns and past them.
TEST(LayerNorm, OverLeadingDimsMatchesDoublePrecisionAtEveryThreadCount) {
    const std::int64_t N = 3, C = 50, T = 300;
    const auto x = scores(static_cast<std::size_t>(N * C * T));
    std::vector<float> gamma(C), beta(C);
    for (std::int64_t c = 0; c < C; ++c) gamma[static_cast<std::size_t>(c)] = 0.5f + 0.01f * static_cast<float>(c), beta[static_cast<std::size_t>(c)] = -0.1f * static_cast<float>(c);
    for (const bool affine : {false, true}) {
        const auto y = runAtEveryThreadCount("layer_norm", {N, C, T}, x, [&](OneOp& t) {
            t.ci("axes", {1}).cscalar("epsilon", 1e-5f);
            if (affine) t.cf("gamma", "fp32", {C}, gamma).cf("beta", "fp32", {C}, beta);
        });
        for (std::int64_t n = 0; n < N; ++n)
            for (std::int64_t i = 0; i < T; ++i) {
                const auto at = [&](std::int64_t c) { return static_cast<std::size_t>((n * C + c) * T + i); };
                double mean = 0, var = 0;
                for (std::int64_t c = 0; c < C; ++c) mean += x[at(c)];
                mean /= C;
                for (std::int64_t c = 0; c < C; ++c) var += (x[at(c)] - mean) * (x[at(c)] - mean);
                const double inv = 1.0 / std::sqrt(var / C + 1e-5);
                for (std::int64_t c = 0; c < C; ++c) {
                    const auto cu = static_cast<std::size_t>(c);
                    const double want = (x[at(c)] - mean) * inv * (affine ? gamma[cu] : 1.0) + (affine ? beta[cu] : 0.0);
                    ASSERT_NEAR(y[at(c)], want, 2e-6 * (1 + std::fabs(want))) << n << " " << c << " " << i;
                }
            }
    }
}

}  // namespace
